// Another program holding the line, and settings that name no line: a call
// neither takes the line over nor opens anything it was not given.
#include <fcntl.h>
#include <sys/stat.h>

#include "hardening_fixture.h"

namespace tq37hard {
namespace {

bool Exclusive(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Another program holds the line in exclusive mode (TIOCEXCL) without a lock.
// Root is not refused by the terminal, so the library itself must look; a
// user other than root is refused at the open. Either way nothing is sent and
// the holder's exclusive mode stays.
TEST_F(HostTest, ALineHeldExclusivelyWithoutALockIsNotTakenOver) {
  const int holder = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);

  if (geteuid() == 0) {
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 1) << "as root";
    EXPECT_EQ(RequestsSeen(), 0u) << "as root";
    EXPECT_TRUE(Exclusive(holder)) << "as root: the holder's exclusive mode was cleared";
    // And as nobody, to whom the line is given so that only exclusive mode
    // stands in the way.
    ASSERT_EQ(chown(path(), kOtherUser, kOtherGroup), 0);
    const tq37test::RunResult other = RunHost({}, AsOtherUser());
    EXPECT_EQ(other.exit_status, 1) << other.out << other.err;
  } else {
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 1) << "as uid " << geteuid();
  }
  EXPECT_EQ(RequestsSeen(), 0u);
  EXPECT_TRUE(Exclusive(holder)) << "the holder's exclusive mode was cleared";

  // Once the holder lets go, the line is the library's again, and left as it
  // was found: not exclusive.
  ASSERT_EQ(ioctl(holder, TIOCNXCL), 0);
  close(holder);
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
}

// A setting TQ37_COM<n> that is set but empty names no device: the call gives
// 1 and opens nothing, not the default device (which may be the system
// console). The guard refuses and logs every open of a /dev/tty path, so even
// a library that still fell back to the default never reaches it.
TEST_F(HostTest, APortSettingThatIsSetButEmptyOpensNothing) {
  tq37test::TempDir files;
  const struct {
    const char* title;
    std::vector<std::string> settings;
    int32_t port;
    const char* opened;  // what the guard saw opened
  } cases[] = {
      {"TQ37_COM5 set but empty", {"TQ37_COM5="}, 5, ""},
      {"TQ37_COM3 set but empty", {"TQ37_COM3="}, 3, ""},
      {"TQ37_COM0 set but empty", {"TQ37_COM0="}, 0, ""},
      // The guard at work: without the setting the default is tried.
      {"TQ37_COM5 not set", {}, 5, "/dev/ttyS4\n"},
  };
  for (const auto& c : cases) {
    const std::string log = files.File(std::to_string(c.port) + (c.settings.empty() ? "u" : "e"));
    std::vector<std::string> settings = GuardSettings(log);
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    const tq37test::RunResult run = RunHost(settings, {}, c.port);
    EXPECT_EQ(run.exit_status, 1) << c.title << ": " << run.out << run.err;
    EXPECT_EQ(tq37test::ReadFile(log), c.opened) << c.title;
  }
  EXPECT_EQ(RequestsSeen(), 0u);
}

}  // namespace
}  // namespace tq37hard
