# The pure modules both programs run, in src/shared/: the service links them
# into its subsystems, the launcher's render gate computes the same answers
# from them. They know nothing of the service nor of the launcher: nothing
# in src/shared/ includes a header of either (checked here at configure).
brackmoor_module(shared_avatar        src/shared/avatar         DEPENDS common)
brackmoor_module(shared_launch_catalog src/shared/launch_catalog DEPENDS common)
# The stored records both programs read from the gameplay document (the
# progression and skills domains), below the service's gameplay state
# (src/server/state/).
brackmoor_module(shared_gameplay_records src/shared/gameplay_records DEPENDS common)
brackmoor_module(shared_achievements_skills src/shared/achievements_skills DEPENDS shared_gameplay_records common)
set(BRACKMOOR_SHARED_MODULES bm_shared_avatar bm_shared_launch_catalog bm_shared_gameplay_records
    bm_shared_achievements_skills)

file(GLOB_RECURSE brackmoor_shared_files ${CMAKE_SOURCE_DIR}/src/shared/*.hpp ${CMAKE_SOURCE_DIR}/src/shared/*.cpp)
brackmoor_refuse_lines("includes the service or the launcher; src/shared/ may not"
                       "^[ \t]*#[ \t]*include[ \t]*[\"<](server|launcher)/" ${brackmoor_shared_files})
