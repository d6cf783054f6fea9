#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/fileio.h"
#include "base/fileio_internal.h"
#include "base/win32.h"
#include "test_support/tempdir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(FileIoWindowsTest, DirNameUnderstandsBothSeparatorsAndDrives) {
  EXPECT_EQ(DirName(R"(C:\ProgramData\ORV-Meshway\config.json)"), R"(C:\ProgramData\ORV-Meshway)");
  EXPECT_EQ(DirName("C:/x/config.json"), "C:/x");
  EXPECT_EQ(DirName(R"(C:\config.json)"), R"(C:\)");
  EXPECT_EQ(DirName("C:config.json"), "C:.");
}

// Another program reading the file without delete sharing (the tray, an editor, a scanner) holds
// up the replacement only for as long as it keeps the file open, up to about a second.
TEST(FileIoWindowsTest, ReplacementWaitsForAReaderBriefly) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "status.json");
  ASSERT_FALSE(WriteFile(path, "old", 0644));
  auto openWithoutDeleteSharing = [&] {
    return UniqueHandle(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  };

  {
    UniqueHandle reader = openWithoutDeleteSharing();
    ASSERT_TRUE(reader.valid());
    std::jthread closer([&] {
      std::this_thread::sleep_for(250ms);
      reader.reset();
    });
    auto start = Clock::now();
    EXPECT_FALSE(WriteFileAtomic(path, "new", 0644));
    EXPECT_GE(Clock::now() - start, 200ms);
  }
  EXPECT_EQ(ReadFile(path).value_or(""), "new");

  // A reader that stays: the replacement gives up after about a second, the file unchanged and
  // no temporary file left behind.
  UniqueHandle stays = openWithoutDeleteSharing();
  ASSERT_TRUE(stays.valid());
  auto start = Clock::now();
  Error e = WriteFileAtomic(path, "newer", 0644);
  EXPECT_TRUE(e);
  EXPECT_GE(Clock::now() - start, 800ms);
  EXPECT_LT(Clock::now() - start, 5s);
  stays.reset();
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"status.json"});
}

// The file's identity: the same file object keeps it through renames and writes in place, so the
// access rules and attributes that belong to the file go with it.
std::string fileID(const std::string& path) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return "";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Puts a stand-in for ReplaceFileW in place for one test: the first `times` calls fail with `code`
// and leave the files as the documentation says that failure does; the later ones replace.
class failingReplace {
 public:
  failingReplace(DWORD code, int times) : saved_(replaceFileOp()) {
    replaceFileOp() = [this, code, times](const std::wstring& replaced,
                                          const std::wstring& replacement,
                                          const std::wstring& backup) -> unsigned long {
      if (calls_++ >= times) return systemReplaceFile(replaced, replacement, backup);
      if (!exists(replaced)) return ERROR_FILE_NOT_FOUND;
      switch (code) {
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
          // With a backup name both files keep theirs; without one the replaced file is gone.
          if (backup.empty()) DeleteFileW(replaced.c_str());
          break;
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
          // The replaced file lies at the backup name, or without one at a name of the system's.
          MoveFileW(replaced.c_str(), (backup.empty() ? replaced + L".~rf0" : backup).c_str());
          if (holdBackup && !backup.empty()) {
            held = UniqueHandle(CreateFileW(backup.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
          }
          break;
        default:
          // ERROR_UNABLE_TO_REMOVE_REPLACED and every other failure: both keep their names.
          break;
      }
      return code;
    };
  }
  ~failingReplace() { replaceFileOp() = saved_; }
  // The backup is held open (without delete sharing) once it is made, so it cannot be moved back.
  bool holdBackup = false;
  UniqueHandle held;

 private:
  ReplaceFileOp saved_;
  int calls_ = 0;
};

// Whatever way the replacement of a system file fails, the file is never lost: either the new
// contents replace it, or, when the replacement keeps failing, the machine's own file (the same
// file, with its access rules) is put back under its name and written in place. Nothing is left
// beside it.
TEST(FileIoWindowsTest, ASystemFileSurvivesEveryDocumentedReplaceFailure) {
  const struct {
    const char* label;
    DWORD code;
    int times;
  } cases[] = {
      {"unable to remove the replaced file, once", ERROR_UNABLE_TO_REMOVE_REPLACED, 1},
      {"unable to remove the replaced file, always", ERROR_UNABLE_TO_REMOVE_REPLACED, 100},
      {"unable to move the replacement, once", ERROR_UNABLE_TO_MOVE_REPLACEMENT, 1},
      {"unable to move the replacement, always", ERROR_UNABLE_TO_MOVE_REPLACEMENT, 100},
      {"unable to move the replacement (2), once", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1},
      {"unable to move the replacement (2), always", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 100},
      {"another failure", ERROR_INVALID_PARAMETER, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string hosts = JoinPath(dir.path(), "hosts");
    ASSERT_FALSE(WriteFile(hosts, "old", 0644));
    std::string id = fileID(hosts);
    ASSERT_FALSE(id.empty());
    {
      failingReplace fake(c.code, c.times);
      EXPECT_FALSE(WriteSystemFile(hosts, "new", 0644));
    }
    EXPECT_EQ(ReadFile(hosts).value_or("(none)"), "new");
    if (c.times > 1) {
      EXPECT_EQ(fileID(hosts), id) << "the machine's own file is gone";
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"hosts"});
  }
}

// When the replaced file, moved aside by a failed replacement, cannot be put back, nothing is
// written in its place and the error says where it is.
TEST(FileIoWindowsTest, AReplacedFileThatCannotBePutBackIsNamed) {
  TempDir dir;
  std::string hosts = JoinPath(dir.path(), "hosts");
  ASSERT_FALSE(WriteFile(hosts, "old", 0644));
  std::string kept;
  {
    failingReplace fake(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 100);
    fake.holdBackup = true;
    Error e = WriteSystemFile(hosts, "new", 0644);
    const std::string marker = "; the previous file is kept as ";
    ASSERT_NE(e.Message().find(marker), std::string::npos) << e.Message();
    kept = e.Message().substr(e.Message().find(marker) + marker.size());
  }
  EXPECT_EQ(DirName(kept), dir.path());
  EXPECT_EQ(ReadFile(kept).value_or("(none)"), "old");
  EXPECT_FALSE(FileExists(hosts));
}

}  // namespace
}  // namespace orv
