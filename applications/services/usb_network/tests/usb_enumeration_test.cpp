// The computer's view of the device: every descriptor the simulated USB
// host reads while it enumerates, byte for byte as the device's USB
// interface is specified, and the requests the device refuses.
#include "usb_network_test_support.h"

#include <zelk_hal_version.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using usb_host::Bytes;

// The host enumerates the device once for the suite, and the tests compare what it stored then.
// Only the refused requests and the read after them send new control transfers.
class UsbEnumeration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        usb_network_test::start();
        ASSERT_TRUE(usb_network_test::host().wait_link_up(20000)) << usb_network_test::host().error();
    }
    static Bytes descriptor(const std::string& name) {
        return usb_network_test::host().enumeration().descriptors[name];
    }
};

// Little-endian 16-bit fields and UTF-16 text, spelled out.
void u16(Bytes& b, uint16_t v) {
    // Low byte first, so 178 becomes B2 00 and 0x0603 becomes 03 06.
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
Bytes utf16(const std::string& text) {
    Bytes b;
    // Right for ASCII text only: each character becomes one unit with a zero high byte.
    for(char c : text) u16(b, (uint8_t)c);
    return b;
}
Bytes string_descriptor(const std::string& text) {
    // The length byte counts the two header bytes too: "Kivo" gives 2 + 2 * 4 = 10. As it is a
    // single byte, the text can have at most 126 characters.
    Bytes b = {(uint8_t)(2 + 2 * text.size()), 3};
    Bytes t = utf16(text);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Both speeds share this layout and differ in the descriptor type and the bulk packet size, 512
// being sent as 00 02. The total of 94 is the sum of the lengths that start the rows, so a row
// added or resized must change it as well. Alternate 0 of the data interface has no endpoints; the
// two bulk ones exist only in alternate 1.
Bytes configuration(uint8_t type, uint16_t bulk) {
    // clang-format off
    return {
        9, type, 94, 0, 2, 1, 0, 0x80, 250,                                   // configuration
        8, 11, 0, 2, 2, 0x0D, 0, 0,                                           // interface association
        9, 4, 0, 0, 1, 2, 0x0D, 0, 4,                                         // interface 0
        5, 0x24, 0x00, 0x10, 0x01,                                            // CDC header 1.10
        5, 0x24, 0x06, 0, 1,                                                  // union
        13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0,                   // Ethernet: 1514
        6, 0x24, 0x1A, 0x00, 0x01, 0,                                         // NCM 1.00
        7, 5, 0x81, 3, 64, 0, 10,                                             // notifications
        9, 4, 1, 0, 0, 0x0A, 0, 1, 0,                                         // data, alternate 0
        9, 4, 1, 1, 2, 0x0A, 0, 1, 0,                                         // data, alternate 1
        7, 5, 0x82, 2, (uint8_t)bulk, (uint8_t)(bulk >> 8), 0,               // bulk IN
        7, 5, 0x02, 2, (uint8_t)bulk, (uint8_t)(bulk >> 8), 0,               // bulk OUT
    };
    // clang-format on
}

TEST_F(UsbEnumeration, DeviceAndQualifier) {
    const uint8_t vid_lo = 0x09, vid_hi = 0x12, pid_lo = 0x01, pid_hi = 0x00;
    // USB version 2.10 is what makes a host ask for the BOS descriptor. The class triple EF 02 01
    // announces the interface association, and the 1, 2, 3 near the end are the indexes of the
    // maker, product and serial strings.
    EXPECT_EQ(descriptor("device"),
              (Bytes{18, 1, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, vid_lo, vid_hi, pid_lo, pid_hi, 0x01, 0x01, 1, 2, 3, 1}));
    EXPECT_EQ(descriptor("qualifier"), (Bytes{10, 6, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0}));
    EXPECT_TRUE(usb_network_test::host().enumeration().high_speed);
}

TEST_F(UsbEnumeration, ConfigurationForEachSpeed) {
    EXPECT_EQ(descriptor("configuration"), configuration(2, 512));
    // The other speed's configuration: full speed, 64-byte bulk packets, type 7.
    EXPECT_EQ(descriptor("other_speed"), configuration(7, 64));
}

TEST_F(UsbEnumeration, BosWithWebUsbAndMicrosoftCapabilities) {
    // clang-format off
    const Bytes expected = {
        5, 0x0F, 64, 0, 3,
        24, 0x10, 5, 0,
        0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65,
        0x00, 0x01, 1, 1,
        28, 0x10, 5, 0,
        0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F,
        0x00, 0x00, 0x03, 0x06, 178, 0, 2, 0,
        7, 0x10, 2, 0, 0, 0, 0,
    };
    // clang-format on
    EXPECT_EQ(descriptor("bos"), expected);
}

TEST_F(UsbEnumeration, MicrosoftDescriptorSet) {
    Bytes e;
    // The lengths nest, each covering all that follows inside it: 178 = 10 + 168, 168 = 8 + 160,
    // and 160 = 8 + 20 + 132.
    u16(e, 10), u16(e, 0), u16(e, 0x0000), u16(e, 0x0603), u16(e, 178);  // set header, Windows 8.1
    u16(e, 8), u16(e, 1), e.push_back(0), e.push_back(0), u16(e, 168);   // configuration subset
    u16(e, 8), u16(e, 2), e.push_back(0), e.push_back(0), u16(e, 160);   // function subset
    u16(e, 20), u16(e, 3);
    // The explicit length keeps the two padding zeros; without it the string would end at the
    // first and the ID would be two bytes short of its eight.
    for(char c : std::string("WINNCM\0\0", 8)) e.push_back((uint8_t)c);
    e.insert(e.end(), 8, 0);
    u16(e, 132), u16(e, 4), u16(e, 7);
    // 21 characters with the terminator, so 42 bytes.
    const Bytes name = utf16(std::string("DeviceInterfaceGUIDs") + '\0');
    u16(e, (uint16_t)name.size());
    e.insert(e.end(), name.begin(), name.end());
    // Property type 7 is a list of strings, so one zero ends the string and a second ends the
    // list: 40 characters, 80 bytes. With the name, 10 + 42 + 80 gives the 132 above.
    const Bytes value = utf16(std::string("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}") + '\0' + '\0');
    u16(e, (uint16_t)value.size());
    e.insert(e.end(), value.begin(), value.end());
    ASSERT_EQ(e.size(), 178u);
    EXPECT_EQ(descriptor("ms_os_20"), e);
}

TEST_F(UsbEnumeration, WebUsbLandingPageIsTheMdnsName) {
    // Three header bytes and the 13 characters of the name make 16. The last header byte, 0,
    // selects the http scheme, which is therefore not in the text.
    Bytes expected = {7 + 9, 3, 0};
    for(char c : std::string("kivobox.local")) expected.push_back((uint8_t)c);
    EXPECT_EQ(descriptor("webusb_url"), expected);
}

TEST_F(UsbEnumeration, Strings) {
    EXPECT_EQ(descriptor("string 0"), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(descriptor("string 1"), string_descriptor("Kivo"));
    EXPECT_EQ(descriptor("string 2"), string_descriptor("KIVO Box USB Ethernet"));
    // The unique id in lower-case hexadecimal: the test's id starts with 0x2a.
    EXPECT_EQ(descriptor("string 3"), string_descriptor("2a0102030405060708090a0b"));
    EXPECT_EQ(descriptor("string 4"), string_descriptor("Network Interface"));
    const uint8_t* mac = zelk_hal_version_get_usb_mac();
    // Twelve digits and the terminator.
    char text[13];
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(descriptor("string 5"), string_descriptor(text));
    for(char c : std::string(text)) EXPECT_TRUE(isdigit(c) || (c >= 'A' && c <= 'F')) << text;
}

TEST_F(UsbEnumeration, NtbParameters) {
    // 16-bit blocks, 8192 bytes each way, datagrams 4-aligned, 6 per block out.
    Bytes e;
    // The sizes are 32-bit fields, written as a low and a high half: 8192, then 0. The fourteen
    // halves make the 28 bytes announced first.
    u16(e, 28), u16(e, 1), u16(e, 8192), u16(e, 0), u16(e, 1), u16(e, 0), u16(e, 4), u16(e, 0);
    u16(e, 8192), u16(e, 0), u16(e, 1), u16(e, 0), u16(e, 4), u16(e, 6);
    EXPECT_EQ(descriptor("ntb_parameters"), e);
}

TEST_F(UsbEnumeration, UnknownRequestsStall) {
    struct Case {
        const char* what;
        usb_host::Setup setup;
    };
    // The high byte of the value is the descriptor type and the low byte its index, so 0x0306 asks
    // for string 6, one past the last, and 0x0201 for a second configuration where the device has
    // one.
    const Case cases[] = {
        {"string 6", {0x80, 6, 0x0306, 0x0409, 255}},
        {"configuration 1", {0x80, 6, 0x0201, 0, 255}},
        {"vendor request 3", {0xC0, 3, 0, 0, 64}},
        {"Microsoft set at another index", {0xC0, 2, 0, 8, 178}},
        {"unknown NCM class request", {0xA1, 0x83, 0, 0, 8}},
    };
    for(const Case& c : cases) {
        Bytes data;
        std::string error;
        EXPECT_FALSE(usb_network_test::host().control(c.setup, &data, &error)) << c.what;
        EXPECT_NE(error.find("stalled"), std::string::npos) << c.what << ": " << error;
    }
    // Endpoint 0 works on after each stall.
    Bytes data;
    std::string error;
    // Reads the device descriptor afresh; it must match the copy stored at enumeration.
    EXPECT_TRUE(usb_network_test::host().control({0x80, 6, 0x0100, 0, 18}, &data, &error)) << error;
    EXPECT_EQ(data, descriptor("device"));
}

}  // namespace
