// instrument-sim's command line, read in-process.
#include <gtest/gtest.h>

#include "sim/options.h"

namespace {

// Puts the program's name in front, as in a real argv. `args` is a copy, so the caller's list
// keeps its first option at index 0. The result holds either the options or the text of the
// complaint.
std::variant<sim::ProgramOptions, std::string> parse(std::vector<const char *> args) {
    args.insert(args.begin(), "instrument-sim");
    return sim::parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, SizesTakeSuffixesAndHex) {
    // An empty `value` means that the text must be refused. Suffixes count in powers of 1024 and
    // work in either case, also after hex: "0X1fK" is 31 * 1024 = 31744. In the last case the
    // digits fit by themselves, but 17179869184 is 2^34 and G is 2^30, so the product 2^64 is one
    // too large for 64 bits. That makes an overflow check on the multiplication necessary, not
    // only on the digits.
    struct {
        const char *text;
        std::optional<std::uint64_t> value;
    } cases[] = {{"16M", 16u << 20},   {"4k", 4096}, {"1G", 1ull << 30}, {"0x100", 256},
                 {"0X1fK", 31 * 1024}, {"0", 0},     {"", {}},           {"M", {}},
                 {"12Q", {}},          {"-1", {}},   {"0x", {}},         {"99999999999999999999", {}},
                 {"17179869184G", {}}};
    for (const auto &c : cases) EXPECT_EQ(sim::parse_size(c.text), c.value) << c.text;
}

// Mixes the two ways to give a value, "--name=value" and "--name value". The -3 after
// --readback-announce shows that a value may begin with a dash without being read as an option.
TEST(Options, ValuesReachTheConfiguration) {
    auto parsed =
        parse({"--serial=ABC123", "--maker", "ACME", "--flash-size", "2M", "--normal-mode", "--flash-write-offset",
               "0x2000", "--error-at", "stat:err?@2=-350", "--rate", "400K", "--readback-announce", "-3",
               "--reply-delay", "25", "--reboot-time=50", "--hangup-after", ":FILE:DELETE@1+"});
    // The text after << is evaluated only when the assertion fails. The variant then holds the
    // string, so std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<sim::ProgramOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &options = std::get<sim::ProgramOptions>(parsed);
    EXPECT_EQ(options.instrument.identity.serial, "ABC123");
    EXPECT_EQ(options.instrument.identity.maker, "ACME");
    // Not given above, so this is the default, which stays when other parts of the identity are
    // changed.
    EXPECT_EQ(options.instrument.identity.model, "KX740");
    EXPECT_EQ(options.instrument.flash_size, 2u << 20);
    // Update mode is what the instrument starts in by default; --normal-mode is a plain switch
    // that turns it off.
    EXPECT_FALSE(options.instrument.update_mode);
    EXPECT_EQ(options.instrument.flash_write_offset, 0x2000u);
    // "stat:err?@2=-350" reads as header, occurrence and error code: the second such query gets
    // -350. The header may be in short form and lower case.
    ASSERT_EQ(options.faults.error_at.size(), 1u);
    EXPECT_EQ(options.faults.error_at[0].code, -350);
    EXPECT_EQ(options.faults.error_at[0].nth, 2u);
    // The rate takes the same suffixes as a size: 400K is 400 * 1024 = 409600 bytes per second.
    EXPECT_EQ(options.faults.bytes_per_second, 400u * 1024u);
    EXPECT_EQ(options.faults.announce_delta, -3);
    EXPECT_EQ(options.faults.reply_delay, std::chrono::milliseconds(25));
    EXPECT_EQ(options.reboot_time, std::chrono::milliseconds(50));
    ASSERT_EQ(options.faults.hang_up_after.size(), 1u);
    EXPECT_EQ(options.faults.hang_up_after[0].key, (sim::CommandKey{sim::Command::FileDelete, false}));
    // Set by the "+" at the end of "@1+": the fault applies to the first occurrence and to those
    // after it.
    EXPECT_TRUE(options.faults.hang_up_after[0].and_later);
}

// The numbers come in several notations on purpose: the vendor id in hex, the product id in
// decimal, and the transfer limits with size suffixes, where 4M is 4 << 20 and 2K is 2048.
TEST(Options, UsbDeviceValues) {
    auto parsed =
        parse({"--usb-gadget", "dummy_udc.1", "--usb-vendor-id", "0x1234", "--usb-product-id=42", "--usb-gadget-name",
               "bench-1", "--usb-unplug-after", "4M", "--usb-refuse-clear", "--usb-max-transfer", "2K",
               "--usb-stall-in-at", "3", "--usb-wrong-tag-at=5", "--usb-wrong-tag-delay", "250"});
    ASSERT_TRUE(std::holds_alternative<sim::ProgramOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &options = std::get<sim::ProgramOptions>(parsed);
    EXPECT_EQ(options.usb_udc, "dummy_udc.1");
    EXPECT_EQ(options.usb_vendor_id, 0x1234);
    EXPECT_EQ(options.usb_product_id, 42);
    EXPECT_EQ(options.usb_gadget_name, "bench-1");
    EXPECT_EQ(options.usb_unplug_after, 4u << 20);
    EXPECT_TRUE(options.usb_refuse_clear);
    EXPECT_EQ(options.usb_max_transfer, 2048u);
    EXPECT_EQ(options.usb_stall_in_at, 3u);
    EXPECT_EQ(options.usb_wrong_tag_at, 5u);
    EXPECT_EQ(options.usb_wrong_tag_delay, std::chrono::milliseconds(250));

    // Without --usb-gadget the controller name stays unset, which is how the rest of the program
    // can tell that no USB device is wanted.
    auto plain = parse({});
    ASSERT_TRUE(std::holds_alternative<sim::ProgramOptions>(plain));
    EXPECT_FALSE(std::get<sim::ProgramOptions>(plain).usb_udc);
}

TEST(Options, LanValues) {
    auto parsed = parse({"--lan", "[::1]", "--vxi11-port", "4000", "--abort-port=4001", "--socket-port", "5026",
                         "--portmap-port", "1111", "--rpcbind", "--max-recv-size", "4K", "--lan-reset-after", "100",
                         "--lan-silent", "--lan-rpc-error", "3=11", "--lan-accept-delay", "20"});
    ASSERT_TRUE(std::holds_alternative<sim::ProgramOptions>(parsed)) << std::get<std::string>(parsed);
    // `lan` has a value only when --lan was given, so it may be dereferenced here. The reference
    // points into `parsed`, which must live as long as it is used.
    const auto &lan = *std::get<sim::ProgramOptions>(parsed).lan;
    // The brackets of an IPv6 address are required and are kept in the stored text; a bare "::1"
    // is among the mistakes below.
    EXPECT_EQ(lan.address, "[::1]");
    EXPECT_EQ(lan.vxi11_port, 4000);
    EXPECT_EQ(lan.abort_port, 4001);
    EXPECT_EQ(lan.socket_port, 5026);
    EXPECT_EQ(lan.portmap_port, 1111);
    EXPECT_TRUE(lan.rpcbind);
    EXPECT_EQ(lan.max_recv_size, 4096u);
    EXPECT_EQ(lan.faults.reset_after, 100u);
    EXPECT_TRUE(lan.faults.silent);
    ASSERT_TRUE(lan.faults.rpc_error);
    // "3=11" means that the third call gets error 11, which is DeviceError::Locked.
    EXPECT_EQ(lan.faults.rpc_error->nth, 3u);
    EXPECT_EQ(lan.faults.rpc_error->error, sim::lan::DeviceError::Locked);
    EXPECT_EQ(lan.faults.accept_delay, std::chrono::milliseconds(20));

    // With --lan alone the other settings keep their defaults. The default receive size of 1024 is
    // also the smallest one accepted, since 1023 is refused below.
    auto plain = parse({"--lan", "127.0.0.2"});
    ASSERT_TRUE(std::holds_alternative<sim::ProgramOptions>(plain));
    const auto &defaults = *std::get<sim::ProgramOptions>(plain).lan;
    EXPECT_EQ(defaults.socket_port, 5025);
    EXPECT_EQ(defaults.portmap_port, 111);
    EXPECT_EQ(defaults.max_recv_size, 1024u);
    // The temporary result lives until the end of the full expression, so looking into it here is
    // fine.
    EXPECT_FALSE(std::get<sim::ProgramOptions>(parse({})).lan);
}

// Some lists are wrong only as a combination: --vxi11-port without --lan, or --usb-gadget beside
// --lan or --reboot-serial. Others lie just past a limit: port 65536, vendor id 0x10000 and
// occurrence 0, since counting starts at 1. Options without a value, such as --normal-mode, refuse
// one given with "=".
TEST(Options, MistakesAreNamed) {
    for (std::vector<const char *> args :
         std::vector<std::vector<const char *>>{{"--lan", "localhost"},
                                                {"--lan", "::1"},
                                                {"--lan", "127.0.0.256"},
                                                {"--vxi11-port", "5"},
                                                {"--lan", "127.0.0.2", "--socket-port", "65536"},
                                                {"--lan", "127.0.0.2", "--max-recv-size", "1023"},
                                                {"--lan", "127.0.0.2", "--lan-rpc-error", "2=12"},
                                                {"--lan", "127.0.0.2", "--lan-rpc-error", "0=11"},
                                                {"--lan", "127.0.0.2", "--usb-gadget", "dummy_udc.0"},
                                                {"--serial"},
                                                {"--serial", "a b"},
                                                {"--serial", ".x"},
                                                {"--serial", "a,b"},
                                                {"--flash-size", "0"},
                                                {"--flash-size", "8G"},
                                                {"--model", ""},
                                                {"--boot-version", "1;2"},
                                                {"--readback-announce", "0"},
                                                {"--reply-delay", "99999999"},
                                                {"--trace", ""},
                                                {"--normal-mode=yes"},
                                                {"--refuse", "NOPE"},
                                                {"--hangup-after", "*IDN?=-1"},
                                                {"--hangup-after"},
                                                {"stray"},
                                                {"--usb-gadget", ""},
                                                {"--usb-gadget", "../udc"},
                                                {"--usb-vendor-id", "0x10000"},
                                                {"--usb-product-id", "x"},
                                                {"--usb-gadget-name", "a/b"},
                                                {"--usb-gadget-name", ".hidden"},
                                                {"--usb-unplug-after", "0"},
                                                {"--usb-refuse-clear=1"},
                                                {"--usb-max-transfer", "0"},
                                                {"--usb-max-transfer", "4G"},
                                                {"--usb-stall-in-at", "0"},
                                                {"--usb-wrong-tag-at", "-1"},
                                                {"--usb-wrong-tag-delay", "2h"},
                                                {"--reboot-serial", "a/b"},
                                                {"--reboot-serial"},
                                                {"--usb-gadget", "dummy_udc.0", "--reboot-serial", "SN2"}}) {
        auto parsed = parse(args);
        // Any text counts as a refusal, so the wording can change without touching this test.
        // args[0] is only the first option of the list; for the lists that begin with --lan the
        // faulty option stands further on.
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << args[0];
    }
}

}  // namespace
