#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/gpu/gpu.hpp"

namespace {

TEST(Device, SettingsChooseFamilies) {
    struct Case {
        const char* value;
        bool present;
        bool family2;
        bool family6;
        bool fails;
    };
    const Case cases[] = {
        {nullptr, true, true, true, false},  {"cpu", true, true, true, false},    {"", true, true, true, false},
        {"family2", true, true, false, false}, {"fail", true, true, true, true}, {"none", false, false, false, false},
        {"metal", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const gpu::DevicePtr device = gpu::device_for_setting(c.value);
        ASSERT_EQ(device != nullptr, c.present);
        if (!device) continue;
        EXPECT_EQ(device->supports_family(2), c.family2);
        EXPECT_EQ(device->supports_family(6), c.family6);
        EXPECT_EQ(device->fails_command_buffers(), c.fails);
        EXPECT_TRUE(device->shares_host_cores());
    }
}

TEST(Device, RegistryIdsAreUniqueAndStable) {
    const gpu::DevicePtr a = gpu::make_device(), b = gpu::make_device();
    EXPECT_NE(a->registry_id(), b->registry_id());
    EXPECT_EQ(a->registry_id(), a->registry_id());
    EXPECT_EQ(a->max_threads_per_threadgroup().width, 1024u);
}

// FQ_GPU is read once per process, so each setting gets a process of its own.
int default_device_in_child(const char* value) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (value)
            setenv("FQ_GPU", value, 1);
        else
            unsetenv("FQ_GPU");
        const gpu::DevicePtr first = gpu::default_device();
        // A later change of the variable is not seen.
        setenv("FQ_GPU", "none", 1);
        const gpu::DevicePtr second = gpu::default_device();
        int code = !first ? 0 : first->supports_family(6) ? 2 : 1;
        if (first != second) code = 9;
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Device, DefaultDeviceFollowsEnvironmentOnce) {
    EXPECT_EQ(default_device_in_child(nullptr), 2);
    EXPECT_EQ(default_device_in_child("cpu"), 2);
    EXPECT_EQ(default_device_in_child("family2"), 1);
    EXPECT_EQ(default_device_in_child("none"), 0);
}

TEST(Device, DefaultDeviceCanBeReplacedForTests) {
    const gpu::DevicePtr mine = gpu::make_device({.highest_family = 2});
    const gpu::DevicePtr previous = gpu::set_default_device(mine);
    EXPECT_EQ(gpu::default_device(), mine);
    EXPECT_EQ(gpu::set_default_device(nullptr), mine);
    EXPECT_EQ(gpu::default_device(), nullptr);
    gpu::set_default_device(previous);
}

TEST(Buffer, SharedStorageStartsZeroedAndRefusesBadLengths) {
    const gpu::DevicePtr device = gpu::make_device();
    const gpu::BufferPtr buffer = device->new_buffer(100);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->length(), 100u);
    const auto* bytes = static_cast<const uint8_t*>(buffer->contents());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->contents()) % 16, 0u);

    const uint8_t source[3] = {7, 8, 9};
    const gpu::BufferPtr copy = device->new_buffer(source, 3);
    ASSERT_TRUE(copy);
    EXPECT_EQ(static_cast<const uint8_t*>(copy->contents())[2], 9);

    EXPECT_FALSE(device->new_buffer(0));
    EXPECT_FALSE(device->new_buffer(device->max_buffer_length() + 1));
}

TEST(Autorelease, PoolScopeReturnsTheBodysValue) {
    EXPECT_EQ(gpu::autoreleasepool([] { return 42; }), 42);
}

}  // namespace
