# The release's resource tree is installed as it is: a link inside it would
# be installed as a link and could point anywhere, so packaging refuses one.
# Included by Launcher.cmake; also runs alone:
#   cmake -DRESOURCE_TREE=<dir> -P cmake/CheckResourceTree.cmake
function(brackmoor_check_resource_tree tree)
  if(NOT IS_DIRECTORY ${tree} OR IS_SYMLINK ${tree})
    message(FATAL_ERROR "the release's resource tree is not a directory: ${tree}")
  endif()
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${tree}/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry})
      file(RELATIVE_PATH rel ${tree} ${entry})
      message(FATAL_ERROR "the release's resource tree holds a link: ${rel}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED RESOURCE_TREE)
  brackmoor_check_resource_tree(${RESOURCE_TREE})
endif()
