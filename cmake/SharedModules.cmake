# The pure modules both programs run, in src/shared/: the service links them
# into its subsystems, the launcher's render gate computes the same answers
# from them. They know nothing of the service's frame, handlers or
# composition, nor of the launcher.
brackmoor_module(shared_avatar        src/shared/avatar         DEPENDS common)
brackmoor_module(shared_launch_catalog src/shared/launch_catalog DEPENDS common)
# The achievement and skill overlays check their input with the gameplay
# document's domains (subsystem 3), the service's lowest layer.
brackmoor_module(shared_achievements_skills src/shared/achievements_skills DEPENDS server_state common)
set(BRACKMOOR_SHARED_MODULES bm_shared_avatar bm_shared_launch_catalog bm_shared_achievements_skills)
