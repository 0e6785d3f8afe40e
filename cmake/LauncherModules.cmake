# The launcher's libraries, one per folder of src/launcher/, each depending
# only on those listed before it:
#   launch/    starting the game and routing its traffic: launch
#              configuration and core, routes, guard, install discovery and
#              verification, preferences, settings
#   accounts/  the hunter's accounts: launcher store, credential vault,
#              render-gate account routes and profile, multiplayer client
#   support/   helping a hunter report a problem: support report, redaction,
#              bundles, dashboard
#   shell/     the program around them: entry, singleton, start-up, window,
#              gate supervision, UI packs and TUF, native update, self-test
# and the composition (src/launcher/launcher_composition), which knows them all.
# (Included where the libraries are declared; cmake/Launcher.cmake holds the
# launcher's build settings.)
brackmoor_module(launcher_launch   src/launcher/launch   DEPENDS platform common
                 EXTERNAL PkgConfig::LIBZIP CURL::libcurl PkgConfig::LIBIDN PkgConfig::PCRE2)
brackmoor_module(launcher_accounts src/launcher/accounts DEPENDS launcher_launch shared_avatar shared_achievements_skills
                 shared_launch_catalog platform common)
brackmoor_module(launcher_support  src/launcher/support  DEPENDS launcher_accounts launcher_launch common)
brackmoor_module(launcher_shell    src/launcher/shell    DEPENDS launcher_support launcher_accounts launcher_launch platform common)
brackmoor_module(launcher          src/launcher          DEPENDS launcher_shell launcher_support launcher_accounts launcher_launch
                 EXCLUDE src/launcher/launch src/launcher/accounts src/launcher/support src/launcher/shell)
set(BRACKMOOR_LAUNCHER_MODULES bm_launcher_launch bm_launcher_accounts bm_launcher_support bm_launcher_shell bm_launcher)
