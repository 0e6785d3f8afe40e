// Taking from a process (a fork about to exec, or a test's own host) the
// rights a held game's namespaces need: CAP_SYS_ADMIN, and every new user
// namespace. Each runs in the child between fork and exec: only system
// calls, and _exit on failure.
#pragma once

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace brackmoor::testing {

// Takes CAP_SYS_ADMIN from this process where it has it, from the bounding
// set too: a game regaining it at its exec would lose its death signal.
inline void drop_sys_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(4);
    if ((caps[0].effective & (1U << CAP_SYS_ADMIN)) == 0) return;
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) != 0) ::_exit(4);
    caps[0].effective &= ~(1U << CAP_SYS_ADMIN);
    caps[0].permitted &= ~(1U << CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(4);
}

// Refuses every new user namespace (clone and unshare with CLONE_NEWUSER;
// clone3, whose flags a filter cannot read, as not there).
inline void refuse_user_namespaces() {
    constexpr unsigned ARGUMENT = offsetof(seccomp_data, args[0]);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARGUMENT),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        ::_exit(5);
    }
}

}  // namespace brackmoor::testing
