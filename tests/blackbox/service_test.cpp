// packaging/mirabend.service and scripts/install: the unit passes systemd's
// own check, and the installer lays out binary, key and unit as documented.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

// `command -v` exits with a nonzero status when the shell cannot find the program. The name is
// pasted into shell text, so pass a plain program name.
bool OnPath(const std::string& program) {
  return RunProgram({"sh", "-c", "command -v " + program}, fs::current_path()).status == 0;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the zeroed struct gives 0, which matches none of the modes expected below.
unsigned Mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ServiceUnit, HasTheSettingsTheServerNeeds) {
  std::string unit = ReadFile(SourcePath("packaging/mirabend.service"));
  for (const char* line :
       {"User=mirabend", "WorkingDirectory=/var/lib/mirabend", "StateDirectory=mirabend",
        "EnvironmentFile=/etc/mirabend/env", "Environment=MIRABEND_MODE=release", "ExecStart=/usr/local/bin/mirabend",
        "Restart=on-failure", "RestartPreventExitStatus=2", "NoNewPrivileges=yes", "ProtectSystem=strict",
        "ProtectHome=yes", "PrivateTmp=yes", "ReadWritePaths=/var/lib/mirabend", "WantedBy=multi-user.target"}) {
    // The newlines on both sides demand a whole line: "#User=mirabend" or "User=mirabend2" would
    // not satisfy "User=mirabend". A setting on the very first line of the file would not be found
    // either.
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerify) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify wants ExecStart's program to exist: point it at the built server.
  std::string unit = ReadFile(SourcePath("packaging/mirabend.service"));
  // The pattern spans both line ends, so just this exact line is swapped. If the unit names
  // another program, the text stays as it is and verify judges that path.
  unit = std::regex_replace(unit, std::regex("\nExecStart=/usr/local/bin/mirabend\n"),
                            std::string("\nExecStart=") + MIRABEND_BINARY + "\n");
  TempDir dir;
  // The copy keeps the unit's real name because the last check searches the complaints for it.
  WriteFile(dir.path() / "mirabend.service", unit);
  Finished check = RunProgram({"systemd-analyze", "verify", "--man=no", (dir.path() / "mirabend.service").string()},
                              dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Complaints about other units of the machine are not this unit's.
  EXPECT_EQ(check.err.find("mirabend.service"), std::string::npos) << check.err;
}

// systemd's own rating of the unit's sandbox, from 0 (tight) to 10: the
// settings the server tolerates bring it to at most 2.0. A booted system
// rates the installed unit the same (scripts/check-package --systemd).
TEST(ServiceUnit, SystemdAnalyzeSecurityRatesItAtMostTwo) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  WriteFile(dir.path() / "mirabend.service", ReadFile(SourcePath("packaging/mirabend.service")));
  // The offline mode rates the file given by path, so the unit need not be installed or loaded.
  Finished rating = RunProgram({"systemd-analyze", "security", "--offline=yes", "--no-pager",
                                (dir.path() / "mirabend.service").string()},
                               dir.path());
  std::smatch level;
  // The rating is read from the printed summary: a line ending in "mirabend.service: 1.8 OK" gives
  // level[1] "1.8". The assertion has to stop the test when nothing matches, since std::stod
  // throws on an empty capture.
  ASSERT_TRUE(std::regex_search(rating.out, level, std::regex(R"(Overall exposure level for mirabend\.service: (\d+\.\d))")))
      << rating.out << rating.err;
  EXPECT_LE(std::stod(level[1].str()), 2.0) << rating.out;
}

TEST(Install, DryRunShowsEveryStepAndChangesNothing) {
  // The empty directory serves as both DESTDIR and working directory, so a file written to either
  // place would make the final is_empty check fail.
  TempDir dest;
  Finished run = RunProgram({SourcePath("scripts/install").string(), "--dry-run"}, dest.path(),
                            {{"DESTDIR", dest.path().string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Each step is searched from the start of the output, so this proves presence, not order.
  for (const char* step : {"install-deps", "-DCMAKE_BUILD_TYPE=Release", "/usr/local/bin/mirabend",
                           "/usr/local/bin/mirabend-admin", "/usr/local/share/man/man1/mirabend-admin.1",
                           "/etc/mirabend/env", "/etc/systemd/system/mirabend.service",
                           "systemctl daemon-reload", "systemctl enable --now mirabend.service"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
  }
  EXPECT_TRUE(fs::is_empty(dest.path()));
}

TEST(Install, WithoutRootOrDestdirItRefuses) {
  // The refusal depends on lacking root rights. As root this call, which sets no DESTDIR, could
  // install into the running system.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root";
  Finished run = RunProgram({SourcePath("scripts/install").string(), "--binary", MIRABEND_BINARY},
                            fs::current_path());
  EXPECT_EQ(run.status, 1);
}

TEST(Install, IntoDestdirLaysOutBinaryKeyAndUnitAndKeepsTheKey) {
  TempDir dest;
  // Each call uses `root` as DESTDIR and working directory alike, so the same steps can be run
  // again on one tree or on a second one.
  auto install = [&](const fs::path& root) {
    return RunProgram({SourcePath("scripts/install").string(), "--binary", MIRABEND_BINARY}, root,
                      {{"DESTDIR", root.string()}});
  };
  Finished first = install(dest.path());
  // The later checks read files this run must have created, so a failed install ends the test here
  // with its output.
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The steps that touch the running system are only shown.
  EXPECT_NE(first.out.find("systemctl enable --now mirabend.service (skipped: DESTDIR is set)"), std::string::npos)
      << first.out;

  fs::path bin = dest.path() / "usr/local/bin/mirabend";
  EXPECT_EQ(ReadFile(bin), ReadFile(MIRABEND_BINARY));
  // Checked apart from the bytes because a copy can have the right content and still not be
  // executable.
  EXPECT_EQ(Mode(bin), 0755u);
  EXPECT_EQ(ReadFile(dest.path() / "usr/local/bin/mirabend-backup"), ReadFile(SourcePath("scripts/backup")));
  fs::path admin = dest.path() / "usr/local/bin/mirabend-admin";
  EXPECT_EQ(ReadFile(admin), ReadFile(MIRABEND_ADMIN_BINARY));
  EXPECT_EQ(Mode(admin), 0755u);
  for (const char* page : {"mirabend", "mirabend-admin", "mirabend-backup"}) {
    EXPECT_EQ(ReadFile(dest.path() / "usr/local/share/man/man1" / (std::string(page) + ".1")),
              ReadFile(SourcePath("packaging/man/" + std::string(page) + ".1")));
  }
  // The unit must arrive byte for byte, so the settings checked in the source file also hold for
  // the installed one.
  EXPECT_EQ(ReadFile(dest.path() / "etc/systemd/system/mirabend.service"),
            ReadFile(SourcePath("packaging/mirabend.service")));
  EXPECT_TRUE(fs::exists(dest.path() / "usr/local/share/doc/mirabend/README.md"));

  fs::path env = dest.path() / "etc/mirabend/env";
  std::string key = ReadFile(env);
  // regex_match covers the whole file: one line with 64 lower-case hex digits, which is 32 bytes
  // of key, and nothing before or after it.
  EXPECT_TRUE(std::regex_match(key, std::regex("MIRABEND_JWT_SECRET=[0-9a-f]{64}\n"))) << key;
  // Only the owner may read or write the file, since it holds the key in plain text.
  EXPECT_EQ(Mode(env), 0600u);

  // An upgrade keeps the key, so issued tokens stay valid.
  Finished again = install(dest.path());
  ASSERT_EQ(again.status, 0) << again.err;
  // `key` was read before the second run, so a regenerated key would show up as a difference here.
  EXPECT_EQ(ReadFile(env), key);

  // Another machine gets a key of its own.
  TempDir other;
  ASSERT_EQ(install(other.path()).status, 0);
  // Rules out a key that is fixed in the installer or derived from something both runs share.
  EXPECT_NE(ReadFile(other.path() / "etc/mirabend/env"), key);
}

}  // namespace
}  // namespace blackbox
