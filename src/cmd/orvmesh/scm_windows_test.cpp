// The install action against the real service control manager, read back through the manager's
// own queries. Needs an administrator (Wine gives one); skipped otherwise.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <vector>

#include "base/fileio.h"
#include "base/process.h"
#include "base/win32.h"
#include "client/config/config.h"
#include "cmd/orvmesh/commands.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_paths.h"
#include "test_support/tempdir.h"

namespace orvmesh {
namespace {

class ScmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm_) GTEST_SKIP() << "no administrator rights";
    if (SC_HANDLE old = OpenServiceW(scm_, L"ORVMeshway", SERVICE_ALL_ACCESS)) {
      CloseServiceHandle(old);
      GTEST_SKIP() << "a service ORVMeshway is installed on this machine";
    }
    ours_ = true;
  }
  void TearDown() override {
    if (!ours_) {
      if (scm_) CloseServiceHandle(scm_);
      return;
    }
    if (SC_HANDLE svc = OpenServiceW(scm_, L"ORVMeshway", SERVICE_ALL_ACCESS)) {
      DeleteService(svc);
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm_);
  }
  // The test program is registered from wherever the tree was built, which may lie in a folder
  // others may change (a checkout under /tmp, say): the install is confirmed, and the warning it
  // then prints is left out of errors(). The refusal itself is tested in
  // install_place_windows_test.cpp and tests/windows/service.sh.
  orv::Error action(const std::string& word, const std::string& configPath) {
    out_.str("");
    err_.str("");
    options o{configPath, "debug"};
    o.allowWritableInstall = true;
    return serviceAction(word, o, Io{out_, err_});
  }
  std::string errors() const {
    std::string all = err_.str(), kept;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("warning: installing the service although ")) kept += line + "\n";
    }
    return kept;
  }
  // The service's configuration (QueryServiceConfig2W's or QueryServiceConfigW's) in a buffer.
  template <typename Query>
  std::vector<char> query(Query q) {
    SC_HANDLE svc = OpenServiceW(scm_, L"ORVMeshway", SERVICE_QUERY_CONFIG);
    EXPECT_NE(svc, nullptr);
    if (!svc) return {};
    DWORD need = 0;
    q(svc, nullptr, 0, &need);
    std::vector<char> buf(need ? need : 1);
    if (!q(svc, reinterpret_cast<LPBYTE>(buf.data()), need, &need)) buf.clear();
    CloseServiceHandle(svc);
    return buf;
  }

  SC_HANDLE scm_ = nullptr;
  bool ours_ = false;  // a service of that name is ours to remove
  std::ostringstream out_, err_;
};

TEST_F(ScmServiceTest, InstallRegistersTheServiceAsDescribed) {
  orv::TempDir dir;
  std::string cfg = orv::JoinPath(dir.path(), "my settings.json");
  ASSERT_FALSE(action("Install", cfg)) << err_.str();
  EXPECT_EQ(out_.str(), "service ORVMeshway installed\n");
  EXPECT_EQ(errors(), "");

  auto buf = query([](SC_HANDLE s, LPBYTE b, DWORD n, DWORD* need) {
    return QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
  });
  ASSERT_FALSE(buf.empty());
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(orv::Narrow(c->lpDisplayName), "ORV-Meshway");
  EXPECT_EQ(orv::Narrow(c->lpServiceStartName ? c->lpServiceStartName : L""), "LocalSystem");
  EXPECT_TRUE(!c->lpLoadOrderGroup || !*c->lpLoadOrderGroup);
  // The dependencies as the manager stores them (Wine's query leaves them out).
  std::vector<wchar_t> multi(256, L'\0');
  DWORD size = static_cast<DWORD>(multi.size() * sizeof(wchar_t));
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\ORVMeshway",
                         L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, multi.data(), &size),
            ERROR_SUCCESS);
  std::vector<std::string> deps;
  for (const wchar_t* d = multi.data(); *d; d += wcslen(d) + 1) deps.push_back(orv::Narrow(d));
  EXPECT_EQ(deps, (std::vector<std::string>{"Tcpip", "Dhcp"}));
  // The settings path has a space: it stands in quotes, and the program path is recognised.
  std::string line = orv::Narrow(c->lpBinaryPathName);
  EXPECT_EQ(line, orv::WindowsCommandLine({runningProgramPath(), {"-config", cfg}}));
  EXPECT_NE(line.find("-config \"" + cfg + "\""), std::string::npos) << line;
  EXPECT_TRUE(orv::EqualFold(cleanPath(serviceProgramPath(line)), cleanPath(runningProgramPath())));

  auto desc = query([](SC_HANDLE s, LPBYTE b, DWORD n, DWORD* need) {
    return QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, b, n, need);
  });
  ASSERT_FALSE(desc.empty());
  EXPECT_EQ(orv::Narrow(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription),
            "Connects this machine to an ORV-Meshway segment, so that the machines in it behave as "
            "though they shared a local network.");

  EXPECT_EQ(action("install", cfg).Message(), "the service ORVMeshway is already installed");
  ASSERT_FALSE(action("remove", cfg));
  EXPECT_EQ(out_.str(), "service ORVMeshway removed\n");
}

// The restarts after a failure: 5 s, 5 s, then 30 s, counted afresh after 60 s. Wine accepts
// them without keeping them, so there the read-back is skipped.
TEST_F(ScmServiceTest, InstallSetsTheRestartsAfterAFailure) {
  ASSERT_FALSE(action("install", orv::config::DefaultPath())) << err_.str();
  EXPECT_EQ(errors(), "");
  SC_HANDLE svc = OpenServiceW(scm_, L"ORVMeshway", SERVICE_QUERY_CONFIG);
  ASSERT_NE(svc, nullptr);
  DWORD need = 0;
  QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  std::vector<char> fa(need ? need : sizeof(SERVICE_FAILURE_ACTIONSW));
  bool ok =
      QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<LPBYTE>(fa.data()),
                           static_cast<DWORD>(fa.size()), &need);
  DWORD err = GetLastError();
  CloseServiceHandle(svc);
  if (!ok) GTEST_SKIP() << "the service manager does not report failure actions: " << err;
  const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(fa.data());
  EXPECT_EQ(f->dwResetPeriod, 60u);
  ASSERT_EQ(f->cActions, 3u);
  const DWORD delays[] = {5000, 5000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(f->lpsaActions[i].Delay, delays[i]) << i;
  }
}

TEST_F(ScmServiceTest, TheDefaultSettingsPathLeavesTheProgramAlone) {
  ASSERT_FALSE(action("install", orv::config::DefaultPath())) << err_.str();
  auto buf = query([](SC_HANDLE s, LPBYTE b, DWORD n, DWORD* need) {
    return QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
  });
  ASSERT_FALSE(buf.empty());
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(orv::Narrow(c->lpBinaryPathName), orv::WindowsCommandLine({runningProgramPath(), {}}));
}

TEST_F(ScmServiceTest, AConsoleStartIsNotTakenForAService) { EXPECT_FALSE(startedAsService()); }

// The restart after a settings change leaves alone what is not a running service of this program.
TEST_F(ScmServiceTest, ARestartTouchesOnlyARunningServiceOfThisCopy) {
  struct Case {
    const char* name;
    std::string commandLine;  // registered (demand start, so it stays stopped); "" for none
  };
  const Case cases[] = {
      {"no service", ""},
      {"another copy's service", "\"C:\\Other Place\\orvmesh.exe\" -config C:\\x.json"},
      {"a stopped service of this copy", "\"" + runningProgramPath() + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::UniqueScHandle svc;
    if (!c.commandLine.empty()) {
      svc.reset(CreateServiceW(scm_, L"ORVMeshway", L"ORV-Meshway", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, orv::Widen(c.commandLine).c_str(), nullptr,
                               nullptr, nullptr, nullptr, nullptr));
      ASSERT_TRUE(svc) << orv::FromWin32(GetLastError()).Message();
    }
    std::ostringstream out, err;
    restartRunningService(Io{out, err});
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    if (svc) {
      SERVICE_STATUS st{};
      EXPECT_TRUE(QueryServiceStatus(svc.get(), &st));
      EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "started";
      EXPECT_TRUE(DeleteService(svc.get()));
    }
  }
}

}  // namespace
}  // namespace orvmesh
