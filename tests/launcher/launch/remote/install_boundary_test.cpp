// The elevation install boundary on a temporary drive tree: the installed
// layout passes; every broken rule fails with its own sentence.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "support/install_tree.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

// The fields are public and read at each query, so a case can change the token after the context
// already holds it.
class Token final : public platform::TokenQuery {
public:
    bool elevated_value = true;
    bool fails = false;
    bool elevated() const override {
        // Models a query that fails rather than answers "no"; the table expects the same sentence
        // for both, so an unreadable token counts as not elevated.
        if (fails) throw platform::TokenQueryError("unreadable");
        return elevated_value;
    }
    std::string user_sid() const override { return "S-1-22-1-1000"; }
};

class ProgramFiles final : public platform::ProgramFilesSource {
public:
    // An empty optional stands for a missing ProgramFilesDir; the type is kept beside the text
    // because the table expects a refusal by type as well as by content.
    std::optional<platform::RegistryText> value = platform::RegistryText{platform::RegistryValueType::sz,
                                                                         "C:\\Program Files"};
    std::optional<platform::RegistryText> program_files_dir() const override { return value; }
};

constexpr const char* INSTALL = "C:\\Program Files\\Brackmoor Veltane Vessaline";
constexpr const char* RESOURCES = "C:\\Program Files\\Brackmoor Veltane Vessaline\\_internal";
constexpr const char* POWERSHELL_FOLDER = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0";
constexpr const char* POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Builds a complete layout that passes, so that a case has to break just one thing and the verdict
// can be traced to it. The change is made on the finished object; verdict() then reads the disk,
// the context and the packaged flag as they stand at that moment.
struct InstalledTree {
    testing::DriveTree tree;
    std::shared_ptr<Token> token = std::make_shared<Token>();
    std::shared_ptr<ProgramFiles> program_files = std::make_shared<ProgramFiles>();
    InstallBoundaryContext context;
    bool packaged = true;

    InstalledTree() {
        const std::string r = RESOURCES;
        // The contents are the same dummy bytes throughout, since the cases vary presence, links,
        // owners and permissions, not what the files hold.
        for (const std::string& file :
             {std::string(INSTALL) + "\\BrackmoorVeltaneVessaline", r + "\\tools\\remote-routing-controller.ps1",
              r + "\\tools\\mitm_remote_route.py", r + "\\tools\\remote_route_policy.py",
              r + "\\router\\bin\\mitmdump.exe",
              r + "\\router\\bin\\_internal\\mitmproxy_windows\\windows-redirector.exe",
              r + "\\router\\bin\\_internal\\mitmproxy_windows\\WinDivert64.sys", std::string(POWERSHELL)}) {
            tree.write(file, "bytes\n");
            // Sets 0644 outright instead of relying on the umask: under umask 002 new files would
            // be group-writable and the untouched layout would already fail.
            fs::permissions(tree.host(file), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
        }
        // These folders get 0755 by name because the walk below covers only what lies under the
        // resources folder, not its parents or the Windows branch.
        for (const char* dir : {"C:\\", "C:\\Program Files", INSTALL, RESOURCES, "C:\\Windows", "C:\\Windows\\System32",
                                "C:\\Windows\\System32\\WindowsPowerShell", POWERSHELL_FOLDER}) {
            fs::permissions(tree.host(dir), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
        }
        // Brings the folders created along with the files, such as tools and router\bin, to 0755
        // too; the files have their mode already.
        for (const auto& entry : fs::recursive_directory_iterator(tree.host(RESOURCES))) {
            if (entry.is_directory()) {
                fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
            }
        }
        // The context shares these two objects with the members, so a case that edits token or
        // program_files also changes what the check sees.
        context.token = token;
        context.program_files = program_files;
        // A mapper of its own over the same drive folder, which lets one case swap in a mapper
        // that goes through a link.
        context.drives = std::make_shared<platform::DriveMapper>(tree.temp() / "drive");
        context.running_executable = tree.host(std::string(INSTALL) + "\\BrackmoorVeltaneVessaline");
        // The tree belongs to whoever runs the test, so that user has to be the trusted owner for
        // the untouched layout to pass.
        context.trusted_owner = ::getuid();
    }
    fs::path host(const std::string& below) const { return tree.host(std::string(RESOURCES) + "\\" + below); }
    // Built anew for each verdict, so a change to packaged made after construction still takes
    // effect.
    LauncherConfig config() const {
        LauncherConfigFields fields;
        fields.repository_root = tree.host(RESOURCES);
        fields.packaged_resources = packaged;
        return LauncherConfig(fields);
    }
    // Turns the check into text: the sentence of an InstallBoundaryError, or "passes" when nothing
    // is thrown. Other exceptions are not caught, so they cannot be mistaken for a verdict.
    std::string verdict() const {
        try {
            verify_live_elevation_install_boundary(config(), context);
        } catch (const InstallBoundaryError& e) {
            return e.what();
        }
        return "passes";
    }
};

TEST(InstallBoundary, TreeTable) {
    const std::string passes = "passes";
    const std::string not_installed = "Zazezadud Adoz elevation requires the installed Windows launcher.";
    const std::string not_elevated = "Zazezadud Adoz requires the launcher startup elevation token.";
    const std::string no_program_files = "The native Program Files directory is unavailable.";
    const std::string layout = "Zazezadud Adoz elevation requires the fixed Program Files layout.";
    const std::string unsafe = "The installed launcher path boundary is unsafe.";
    const std::string mutable_acl = "The installed launcher ACL permits standard-user mutation.";
    struct Case {
        const char* name;
        // Applied once to a fresh tree, after construction and before the verdict.
        std::function<void(InstalledTree&)> change;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"the installed layout", [](InstalledTree&) {}, passes},
        {"drive letter case and forward slashes",
         [](InstalledTree& t) { t.program_files->value->value = "c:/Program Files/"; }, passes},
        {"a directory with many links",
         [](InstalledTree& t) {
             // On many file systems each subfolder adds a link to its parent through its ".."
             // entry. The single-link rule that catches hard-linked files therefore must not be
             // applied to folders.
             fs::create_directory(t.host("tools\\a"));
             fs::create_directory(t.host("tools\\b"));
         },
         passes},
        {"not packaged", [](InstalledTree& t) { t.packaged = false; }, not_installed},
        {"another executable name",
         [](InstalledTree& t) { t.context.running_executable = t.host("router\\bin\\mitmdump.exe"); }, not_installed},
        {"not elevated", [](InstalledTree& t) { t.token->elevated_value = false; }, not_elevated},
        {"elevation unreadable", [](InstalledTree& t) { t.token->fails = true; }, not_elevated},
        {"no ProgramFilesDir", [](InstalledTree& t) { t.program_files->value.reset(); }, no_program_files},
        {"REG_EXPAND_SZ %ProgramFiles%",
         [](InstalledTree& t) {
             // Changes both the type and the text: the value would need expanding through the
             // environment, and the expected result is "unavailable", not an expanded path.
             t.program_files->value = platform::RegistryText{platform::RegistryValueType::expand_sz, "%ProgramFiles%"};
         },
         no_program_files},
        {"another value type",
         [](InstalledTree& t) { t.program_files->value->type = platform::RegistryValueType::other; }, no_program_files},
        {"the 32-bit directory",
         [](InstalledTree& t) { t.program_files->value->value = "C:\\Program Files (x86)"; }, layout},
        {"a linked _internal",
         [](InstalledTree& t) {
             // The real folder keeps its full contents under another name and the link leads to
             // it, so every file can still be reached and only the link itself can cause the
             // refusal.
             const fs::path real = t.tree.host(std::string(INSTALL) + "\\_internal-real");
             fs::rename(t.tree.host(RESOURCES), real);
             fs::create_directory_symlink(real, t.tree.host(RESOURCES));
         },
         unsafe},
        {"a hard-linked mitmdump.exe",
         [](InstalledTree& t) { fs::create_hard_link(t.host("router\\bin\\mitmdump.exe"), t.host("copy.exe")); },
         unsafe},
        {"a missing add-on", [](InstalledTree& t) { fs::remove(t.host("tools\\mitm_remote_route.py")); }, unsafe},
        {"a linked policy",
         [](InstalledTree& t) {
             // The policy stays readable through the link with its bytes unchanged; what fails is
             // that the expected name is no longer a regular file of its own.
             fs::rename(t.host("tools\\remote_route_policy.py"), t.host("tools\\policy-real.py"));
             fs::create_symlink(t.host("tools\\policy-real.py"), t.host("tools\\remote_route_policy.py"));
         },
         unsafe},
        {"g+w on the controller",
         [](InstalledTree& t) {
             // perm_options::add keeps the existing bits, so 0644 becomes 0664 and nothing else
             // differs from the passing tree.
             fs::permissions(t.host("tools\\remote-routing-controller.ps1"), fs::perms::group_write,
                             fs::perm_options::add);
         },
         mutable_acl},
        {"o+w on router\\bin",
         [](InstalledTree& t) {
             // The files in this folder stay 0644, but write access to a folder is enough to
             // rename or replace its entries, so the folders need the rule as much as the files
             // do.
             fs::permissions(t.host("router\\bin"), fs::perms::others_write, fs::perm_options::add);
         },
         mutable_acl},
        {"an ACL granting a named user write",
         [](InstalledTree& t) {
             // Grants uid 65534 write while the owning group keeps read only. The mask has to
             // include write or the named entry would have no effect; with such an ACL the group
             // bits of the file mode show the mask, so a plain stat reports rw- for the group.
             acl_t acl = ::acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
             // A failed ASSERT inside the lambda leaves only the lambda; the loop still goes on to
             // compare the verdict for this case.
             ASSERT_NE(acl, nullptr);
             ASSERT_EQ(::acl_set_file(t.host("tools\\mitm_remote_route.py").c_str(), ACL_TYPE_ACCESS, acl), 0);
             ::acl_free(acl);
         },
         mutable_acl},
        {"another owner", [](InstalledTree& t) { t.context.trusted_owner = ::getuid() + 1; }, mutable_acl},
        // Root runs the system PowerShell too: it and every folder from the
        // drive root down are held to the same rules.
        {"o+w on the drive root",
         [](InstalledTree& t) { fs::permissions(t.tree.host("C:\\"), fs::perms::others_write, fs::perm_options::add); },
         mutable_acl},
        {"g+w on powershell.exe",
         [](InstalledTree& t) { fs::permissions(t.tree.host(POWERSHELL), fs::perms::group_write, fs::perm_options::add); },
         mutable_acl},
        {"System32 owned by another user",
         [](InstalledTree& t) {
             // Giving a folder to another user takes root or the matching capability, so without
             // it this case fails at the assertion rather than at the verdict.
             ASSERT_EQ(::chown(t.tree.host("C:\\Windows\\System32").c_str(), ::getuid() + 1, ::getgid()), 0);
         },
         mutable_acl},
        {"an ACL granting a named user write on the PowerShell folder",
         [](InstalledTree& t) {
             // The folder form of the named-user case: the execute bits stay, so the path can
             // still be walked and the extra write grant is the only difference.
             acl_t acl = ::acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
             ASSERT_NE(acl, nullptr);
             ASSERT_EQ(::acl_set_file(t.tree.host(POWERSHELL_FOLDER).c_str(), ACL_TYPE_ACCESS, acl), 0);
             ::acl_free(acl);
         },
         mutable_acl},
        {"a linked PowerShell folder",
         [](InstalledTree& t) {
             // Moves the folder aside and puts a link under its old name, so powershell.exe still
             // resolves through a path that now has a link in the middle.
             const fs::path folder = t.tree.host(POWERSHELL_FOLDER);
             fs::rename(folder, folder.parent_path() / "v1.0-real");
             fs::create_directory_symlink(folder.parent_path() / "v1.0-real", folder);
         },
         unsafe},
        {"a hard-linked powershell.exe",
         [](InstalledTree& t) {
             // The second name refers to the same file, whose link count becomes 2; its bytes
             // could then be changed through a path that the check never looks at.
             fs::create_hard_link(t.tree.host(POWERSHELL), t.tree.host(POWERSHELL_FOLDER) / "copy.exe");
         },
         unsafe},
        {"no powershell.exe", [](InstalledTree& t) { fs::remove(t.tree.host(POWERSHELL)); }, unsafe},
        // A folder above the drive itself could swap the whole drive.
        {"o+w on a folder above the drive",
         [](InstalledTree& t) { fs::permissions(t.tree.temp(), fs::perms::others_write, fs::perm_options::add); },
         mutable_acl},
        {"a sticky o+w folder above the drive",
         [](InstalledTree& t) {
             // With the sticky bit, as on /tmp, only the owner of an entry, the owner of the
             // folder or root may rename or remove it. Others can add entries but cannot swap the
             // drive folder, so this passes where plain o+w does not.
             fs::permissions(t.tree.temp(), fs::perms::others_write | fs::perms::sticky_bit, fs::perm_options::add);
         },
         passes},
        {"a drive reached through a link",
         [](InstalledTree& t) {
             // The link sits beside the real drive folder and leads to the same tree, so the
             // contents are unchanged and only the way in differs.
             fs::create_directory_symlink(t.tree.temp() / "drive", t.tree.temp() / "drive-link");
             t.context.drives = std::make_shared<platform::DriveMapper>(t.tree.temp() / "drive-link");
         },
         unsafe},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, which would otherwise show only two sentences
        // and the line of the loop.
        SCOPED_TRACE(c.name);
        // A new tree for each case, because the changes are never undone.
        InstalledTree tree;
        c.change(tree);
        EXPECT_EQ(tree.verdict(), c.verdict);
    }
}

TEST(InstallBoundary, LexicalKeys) {
    // The key is made from the text alone: "." goes, "x" and ".." cancel out, the trailing slash
    // is dropped, slashes become one kind and case is ignored, which leaves the same key as the
    // plain path.
    EXPECT_EQ(lexical_windows_key("c:/Program Files/./x/../Brackmoor/"), lexical_windows_key("C:\\PROGRAM FILES\\brackmoor"));
    // No key comes back for a path that does not start at a drive letter: a relative one here,
    // then an unexpanded variable and a network share.
    EXPECT_FALSE(lexical_windows_key("Program Files"));
    EXPECT_FALSE(lexical_windows_key("%ProgramFiles%\\x"));
    EXPECT_FALSE(lexical_windows_key("\\\\server\\share"));
}

}  // namespace
}  // namespace brackmoor::launcher
