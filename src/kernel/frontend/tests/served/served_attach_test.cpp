// The data device of served cards (vlx-host --serve --media DIR), driven
// from this client process through the device library's wrappers: format,
// attach, detach and whether a detach would go through; a host started
// again over the same media attaches its formatted cards by itself, from
// the metadata the unload saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

using vlx_testing::read_file;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class ServedAttach : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlxattXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::mkdir((dir_ + "/media").c_str(), 0700), 0);
        host_.set_media(dir_ + "/media");
        prev_ = uvxc_set_transport(&uvxc_transport_sim);
    }
    void TearDown() override
    {
        stop();
        uvxc_set_transport(prev_);
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void start(int cards = 1, std::vector<std::string> params = {})
    {
        host_.set_cards(cards);
        host_.set_params(std::move(params));
        ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
        for (int i = 0; i < cards; i++) {
            const std::string node = dir_ + "/vxc" + std::to_string(i);
            // Every card's control device is there once the host serves.
            struct stat st {};
            for (int k = 0; k < 3000 && stat(node.c_str(), &st) != 0; k++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int err = 0;
            uvxc_device *d = uvxc_open(node.c_str(), &err);
            ASSERT_NE(d, nullptr) << node << ": " << err;
            devs_.push_back(d);
        }
    }
    void stop()
    {
        for (uvxc_device *d : devs_)
            uvxc_close_errno(d);
        devs_.clear();
        if (host_.running()) {
            const int status = host_.stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.log_text();
            log_ += read_file(dir_ + "/host.log");
        }
    }
    int fd(int i = 0) { return devs_[i]->fd; }

    // CAN_DETACH until it answers other than busy (bounded): 0 attached,
    // else the errno (EINVAL detached).
    int settled(int i)
    {
        for (int k = 0; k < 6000; k++) {
            uint8_t idle = 0;
            errno = 0;
            if (uvxc_can_detach(fd(i), &idle) == 0)
                return 0;
            if (errno != EBUSY)
                return errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return EBUSY;
    }

    // Waits (bounded) until the host's log tells the end of `n` background
    // attaches of this load: until then a card reads detached without its
    // attach having begun.
    void attaches_ended(size_t n)
    {
        for (int k = 0; k < 6000; k++) {
            const std::string t = host_.log_text();
            if (count(t, "Attach succeeded.") + count(t, "auto attach failed") >= n)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A fresh card gets its LEB map written (a card from the factory has
    // one); the next start loads it and attach is no longer disabled.
    void factory_maps(int cards)
    {
        for (int i = 0; i < cards; i++)
            ASSERT_EQ(uvxc_ioctl(fd(i), VORTEL_IOCTL_EBMAP_WRITE, nullptr), 0) << errno;
        stop();
        ASSERT_NO_FATAL_FAILURE(start(cards));
        attaches_ended(cards);  // unformatted: each fails, then the format may take the card
    }

    // A quick format of half the card's default size; waits for its end.
    void format(int i)
    {
        vortel_format_check_arg check{};
        ASSERT_EQ(uvxc_format_check(fd(i), &check), 0) << errno;
        ASSERT_EQ(check.sector_size, 512u);
        ASSERT_GT(check.default_capacity, 0u);
        vortel_format_arg rec{};
        rec.sector_size = 512;
        rec.sector_count = check.default_capacity / 512 / 2;
        for (int k = 0; k < 16; k++)
            rec.uuid[k] = uint8_t(0x30 + k + i);
        rec.quick = 1;
        rec.eb_index = 2;
        ASSERT_EQ(uvxc_format(fd(i), &rec), 0) << errno;
        // While the format runs it is the channel's client: the data-device
        // figures are refused until it has ended.
        vortel_data_device_info_arg info{};
        bool done = false;
        for (int k = 0; k < 6000 && !done; k++) {
            done = uvxc_ioctl(fd(i), VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &info) == 0;
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(done) << "the format never ended";
        EXPECT_EQ(settled(i), EINVAL) << "the format ends with the module detached";
    }

    std::string dir_, log_;
    vlx_testing::served_host host_;
    const uvxc_transport *prev_ = nullptr;
    std::vector<uvxc_device *> devs_;
};

TEST_F(ServedAttach, FormatAttachDetachAndAttachAgainThenByItselfAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(factory_maps(1));
    ASSERT_NO_FATAL_FAILURE(format(0));
    ASSERT_EQ(uvxc_attach(fd(), 1), 0) << errno << host_.log_text();
    uint8_t idle = 7;
    ASSERT_EQ(uvxc_can_detach(fd(), &idle), 0);
    EXPECT_EQ(idle, 1);
    ASSERT_EQ(uvxc_detach(fd()), 0) << errno;
    errno = 0;
    EXPECT_EQ(uvxc_can_detach(fd(), &idle), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(uvxc_attach(fd(), 1), 0) << errno;
    EXPECT_EQ(uvxc_attach(fd(), 1), -1) << "a second attach";
    EXPECT_EQ(errno, EBUSY);

    // The unload saves the metadata; the next load attaches from it.
    stop();
    EXPECT_EQ(count(log_, "Attach succeeded."), 2u) << log_;
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(start());
    attaches_ended(1);
    EXPECT_EQ(settled(0), 0) << host_.log_text();
    const std::string text = host_.log_text();
    EXPECT_EQ(count(text, "Attach succeeded."), 1u) << text;
    EXPECT_EQ(count(text, "setting recovered append point"), 1u) << "loaded from the checkpoint: " << text;
    EXPECT_EQ(count(text, "auto attach failed"), 0u) << text;
}

TEST_F(ServedAttach, TwoFormattedCardsAttachAtLoadInThreadsOrInTheLoader)
{
    ASSERT_NO_FATAL_FAILURE(start(2));
    ASSERT_NO_FATAL_FAILURE(factory_maps(2));
    ASSERT_NO_FATAL_FAILURE(format(0));
    ASSERT_NO_FATAL_FAILURE(format(1));
    for (const char *mode : {"parallel_attach=1", "parallel_attach=0"}) {
        stop();
        log_.clear();
        ASSERT_NO_FATAL_FAILURE(start(2, {mode}));
        attaches_ended(2);
        EXPECT_EQ(settled(0), 0) << mode;
        EXPECT_EQ(settled(1), 0) << mode;
        EXPECT_EQ(count(host_.log_text(), "Attach succeeded."), 2u) << mode << host_.log_text();
    }
    // auto_attach=0 leaves both detached and says so.
    stop();
    ASSERT_NO_FATAL_FAILURE(start(2, {"auto_attach=0"}));
    EXPECT_EQ(settled(0), EINVAL);
    EXPECT_EQ(settled(1), EINVAL);
    EXPECT_EQ(count(host_.log_text(), "not auto attaching device vxc"), 2u) << host_.log_text();
}

} // namespace
