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
TEST_F(LineTest, ALineHeldExclusivelyWithoutALockIsNotTakenOver) {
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

}  // namespace
}  // namespace tq37hard
