// Which port a path is, and what kind, judged without opening it.
#include "port_identity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Each test gets a new pseudo-terminal pair and an empty temporary directory. TearDown closes the
// master and removes the directory, which also removes any links a test made inside it.
class PortIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // The slave side can only be used after grantpt and unlockpt succeed on the master, so
        // both must come before ptsname.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::ptsname(master_);
        char pattern[] = "/tmp/port-identity-XXXXXX";
        // mkdtemp writes the created directory's name over the XXXXXX in pattern, so pattern holds
        // the real path only after this call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::close(master_);
        std::filesystem::remove_all(dir_);
    }
    int master_ = -1;
    std::string slave_;
    std::string dir_;
};

TEST_F(PortIdentityTest, EveryNameOfAPseudoTerminalIsOnePort) {
    const std::string link = dir_ + "/ttyECF";
    const std::string link_to_link = dir_ + "/by-id-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // This builds two hops: link_to_link points to link, and link points to the slave. All three
    // names must give the same port, and the canonical path after both hops must equal slave_
    // exactly.
    ASSERT_EQ(::symlink(slave_.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(link.c_str(), link_to_link.c_str()), 0);

    const auto direct = port_identity(slave_);
    const auto through_link = port_identity(link);
    const auto through_two = port_identity(link_to_link);
    ASSERT_TRUE(direct && through_link && through_two);
    EXPECT_EQ(direct->kind, PortKind::pseudo_terminal);
    EXPECT_TRUE(direct->may_be_opened());
    EXPECT_TRUE(direct->same_port(*through_link));
    EXPECT_TRUE(direct->same_port(*through_two));
    EXPECT_EQ(through_two->canonical, slave_);
    EXPECT_EQ(through_two->key(), direct->key());
    EXPECT_NE(direct->key().find(':'), std::string::npos);
}

TEST_F(PortIdentityTest, TwoPseudoTerminalsAreTwoPorts) {
    const int other = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ::grantpt(other);
    ::unlockpt(other);
    // port_identity for the second slave runs before its master is closed, because closing it may
    // make that slave path disappear.
    const auto first = port_identity(slave_);
    const auto second = port_identity(::ptsname(other));
    ::close(other);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->same_port(*second));
}

TEST_F(PortIdentityTest, WhatIsNoPortIsToldByItsNumber) {
    const std::string fifo = dir_ + "/fifo";
    const std::string file = dir_ + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    struct Case {
        std::string path;
        PortKind kind;
    };
    const Case cases[] = {
        {"/dev/null", PortKind::not_a_terminal},  // a character device of class mem
        {"/dev/zero", PortKind::not_a_terminal},
        {"/dev/ptmx", PortKind::not_a_terminal},  // opening it would make a new pseudo-terminal
        {"/dev/tty", PortKind::console},
        {"/dev/console", PortKind::console},
        {fifo, PortKind::not_a_terminal},
        {file, PortKind::not_a_terminal},
        {dir_, PortKind::not_a_terminal},
    };
    // SCOPED_TRACE labels any failure with the path being checked. Every case, terminal or not,
    // must refuse may_be_opened.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto identity = port_identity(c.path);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->kind, c.kind);
        EXPECT_FALSE(identity->may_be_opened());
    }
    // A virtual console, when the machine has one, is the console too.
    if (std::filesystem::exists("/dev/tty1")) {
        const auto tty1 = port_identity("/dev/tty1");
        ASSERT_TRUE(tty1);
        EXPECT_EQ(tty1->kind, PortKind::console);
    }
}

TEST_F(PortIdentityTest, APathThatLeadsNowhereHasNoIdentity) {
    const std::string dangling = dir_ + "/ttyGONE";
    ASSERT_EQ(::symlink("/dev/does-not-exist", dangling.c_str()), 0);
    for (const std::string &path : {std::string("/dev/does-not-exist"), dangling, std::string()}) {
        // errno is cleared before each call, so an ENOENT left over from an earlier step cannot
        // make the errno check pass.
        errno = 0;
        EXPECT_FALSE(port_identity(path)) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

}  // namespace
