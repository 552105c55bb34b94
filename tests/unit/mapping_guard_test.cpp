// The guard around stores into a shared file mapping: a file shortened under
// the mapping turns a guarded store into a false result, as often as it
// happens, while every other SIGBUS still ends the process.
#include "usage/mapping_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t k_len = 4096;

// A temporary file of one page, mapped shared; unlinked at once.
class MappedFile {
 public:
  MappedFile() {
    char path[] = "/tmp/divavo-guard-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) return;
    unlink(path);
    if (ftruncate(fd_, k_len) != 0) return;
    void* m = mmap(nullptr, k_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) map_ = static_cast<unsigned char*>(m);
  }
  ~MappedFile() {
    if (map_ != nullptr) munmap(map_, k_len);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return map_ != nullptr; }
  unsigned char* map() const { return map_; }
  bool resize(off_t len) const { return ftruncate(fd_, len) == 0; }

 private:
  int fd_ = -1;
  unsigned char* map_ = nullptr;
};

bool guarded_store(const MappedFile& f, unsigned char value) {
  return mapping_guard_run(f.map(), k_len, [&] {
    static_cast<volatile unsigned char*>(f.map())[100] = value;
  });
}

TEST(MappingGuard, StoreIntoAShortenedFileIsCaughtEveryTime) {
  mapping_guard_install();
  MappedFile f;
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(guarded_store(f, 1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(f.resize(0));
    EXPECT_FALSE(guarded_store(f, 2));
    ASSERT_TRUE(f.resize(k_len));
    EXPECT_TRUE(guarded_store(f, 3));
    EXPECT_EQ(f.map()[100], 3);
  }
}

// Each of these ends in a SIGBUS the guard must not catch; they exit 3 when
// the scene cannot be set up and 0 when the process survived.
void fault_outside_any_run() {
  mapping_guard_install();
  MappedFile f;
  if (!f.ok() || !f.resize(0)) std::_Exit(3);
  static_cast<volatile unsigned char*>(f.map())[100] = 1;
  std::_Exit(0);
}

void fault_in_another_mapping_during_a_run() {
  mapping_guard_install();
  MappedFile guarded;
  MappedFile other;
  if (!guarded.ok() || !other.ok() || !other.resize(0)) std::_Exit(3);
  mapping_guard_run(guarded.map(), k_len, [&] { static_cast<volatile unsigned char*>(other.map())[100] = 1; });
  std::_Exit(0);
}

void signal_sent_during_a_run() {
  mapping_guard_install();
  MappedFile f;
  if (!f.ok()) std::_Exit(3);
  mapping_guard_run(f.map(), k_len, [] { raise(SIGBUS); });
  std::_Exit(0);
}

TEST(MappingGuardDeathTest, EveryOtherBusErrorStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_outside_any_run(), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(fault_in_another_mapping_during_a_run(), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(signal_sent_during_a_run(), ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
