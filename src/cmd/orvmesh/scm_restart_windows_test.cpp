// Runs against the real service control manager: needs an administrator (Wine gives one);
// skipped otherwise.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>

#include "base/win32.h"
#include "cmd/orvmesh/membership.h"
#include "cmd/orvmesh/service_paths.h"

namespace orvmesh {
namespace {

class ScmRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm_) GTEST_SKIP() << "no administrator rights";
    if (SC_HANDLE old = OpenServiceW(scm_, L"ORVMeshway", SERVICE_ALL_ACCESS)) {
      CloseServiceHandle(old);
      GTEST_SKIP() << "a service ORVMeshway is installed on this machine";
    }
  }
  void TearDown() override {
    if (svc_) {
      DeleteService(svc_);
      CloseServiceHandle(svc_);
    }
    if (scm_) CloseServiceHandle(scm_);
  }
  // Registers "ORVMeshway" (demand start, so it stays stopped) for the given command line.
  void install(const std::string& commandLine) {
    svc_ = CreateServiceW(scm_, L"ORVMeshway", L"ORV-Meshway", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          orv::Widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr,
                          nullptr);
    ASSERT_NE(svc_, nullptr) << orv::FromWin32(GetLastError()).Message();
  }
  DWORD state() {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(svc_, &st));
    return st.dwCurrentState;
  }
  void expectSilent() {
    std::ostringstream out, err;
    restartRunningService(Io{out, err});
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
};

TEST_F(ScmRestartTest, NoServiceIsSilent) { expectSilent(); }

TEST_F(ScmRestartTest, AnotherCopysServiceIsNeitherStoppedNorStarted) {
  install("\"C:\\Other Place\\orvmesh.exe\" -config C:\\x.json");
  expectSilent();
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ScmRestartTest, AStoppedServiceOfThisCopyIsLeftForItsNextStart) {
  std::string self = runningProgramPath();
  ASSERT_FALSE(self.empty());
  install("\"" + self + "\"");
  expectSilent();
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
}  // namespace orvmesh
