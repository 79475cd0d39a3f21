// The debug commands: gpio, factory_reset and otp.
#include "cli_commands_device.h"

#include <factory_reset.h>
#include <updater.h>

#include "cli/cli_command.h"
#include "containers/pipe.h"

#include <zelk_hal_gpio.h>
#include <zelk_hal_reg.h>
#include <zelk_hal_version.h>

#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstdio>
#include <cstring>

namespace {

// Backs three shell commands that change hardware or wipe data, so each reads its words from the
// argument string first and falls back to a usage text when they do not fit. The two steps that
// cannot be undone, writing OTP and resetting the device, also wait for a y/n answer on the
// shell's pipe, and a broken pipe counts as no answer: nothing is done. A handler picks the
// subcommand and passes on the same argument string, from which each read takes the next word, so
// the order of the reads is the syntax of the command.
struct GpioName {
    const char* name;
    const GpioPin* pin;
};

// The only pins the command can reach. The usage text is built from this table, so a new entry
// shows up there by itself. Names must be unique, since the lookup does not stop at the first
// match.
const GpioName kGpios[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

// Bytes in one block: the dump reads exactly this many, and it caps the data accepted for
// programming.
constexpr size_t kOtpBlockSize = 128;
constexpr uint16_t kOtpMagic = 0x3713;

void gpio_usage() {
    printf("Usage:\r\n");
    printf("gpio <pin_name> <0|1>\t - Set gpio value\r\n");
    printf("Pins: ");
    for(size_t i = 0; i < sizeof(kGpios) / sizeof(kGpios[0]); i++) printf("%s%s", i ? ", " : "", kGpios[i].name);
    printf("\r\n");
}

void factory_reset_help() {
    printf("Usage: factory_reset [options]\r\n");
    printf("Options:\r\n");
    printf("  -s, --shipping-mode    Enter shipping mode after performing reset\r\n");
    printf("  -h, --help             Show this help message\r\n");
}

void otp_usage() {
    printf("Usage:\r\n");
    printf("otp <cmd>\r\n");
    printf("Cmd list:\r\n");
    printf("\tdump - dump OTP content\r\n");
    printf("\tprogram - program OTP\r\n");
}

// Relies on the four block enumerators being consecutive and in the order of kNames: "OTP3" is
// found at i = 2 and gives ZelkHalOtpBlockOtp1 + 2. On false `block` is left unset, so callers
// must return before using it.
bool otp_block_from_name(const CliWord& word, ZelkHalFlashOtpBlock* block) {
    static const char* const kNames[] = {"OTP1", "OTP2", "OTP3", "OTP4"};
    for(size_t i = 0; i < 4; i++) {
        if(zelk_string_cmpi_str(word.get(), kNames[i]) == 0) {
            *block = (ZelkHalFlashOtpBlock)(ZelkHalOtpBlockOtp1 + i);
            return true;
        }
    }
    return false;
}

void otp_dump(ZelkString* args) {
    CliWord name;
    ZelkHalFlashOtpBlock block;
    if(!args_read_string_and_trim(args, name.get()) || !otp_block_from_name(name, &block)) {
        printf("Usage:\r\n");
        printf("otp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
        return;
    }
    const uint32_t address = zelk_hal_flash_otp_get_block_address(block);
    // Reads the block as 32 words of 4 bytes, which gives 256 hex digits on one line.
    for(size_t offset = 0; offset < kOtpBlockSize; offset += 4) {
        const uint32_t word = reg_read(address + (uint32_t)offset);
        // Prints the lowest byte of the word first, so 0x44332211 comes out as 11223344, the order
        // of the bytes in a little-endian memory. The result has the form that cli_otp_parse_hex
        // takes.
        for(size_t byte = 0; byte < 4; byte++) printf("%02x", (unsigned)((word >> (8 * byte)) & 0xFF));
    }
    printf("\r\n");
}

void otp_program(PipeSide* pipe, ZelkString* args) {
    CliWord name;
    CliWord data_word;
    ZelkHalFlashOtpBlock block;
    uint8_t data[kOtpBlockSize];
    size_t length = 0;
    // The reads run left to right and stop at the first failure: block name, then data word, then
    // its conversion. Past this check `block` is set and the first `length` bytes of `data` are
    // filled; the rest of the buffer stays uninitialised.
    if(!args_read_string_and_trim(args, name.get()) || !otp_block_from_name(name, &block) ||
       !args_read_string_and_trim(args, data_word.get()) ||
       !cli_otp_parse_hex(data_word.c_str(), data, sizeof(data), &length)) {
        printf("Usage:\r\n");
        printf("otp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n");
        return;
    }
    // Must come before the copy below, which would otherwise take uninitialised bytes of `data`
    // into the header.
    if(length < sizeof(ZelkHalFlashOtpHeader)) {
        printf("Error: Data too short for OTP header (min %zu bytes)\r\n", sizeof(ZelkHalFlashOtpHeader));
        return;
    }
    ZelkHalFlashOtpHeader header;
    // Copied rather than read through a cast pointer, because a byte array guarantees neither the
    // alignment nor the type of the header.
    memcpy(&header, data, sizeof(header));
    if(header.magic != kOtpMagic) {
        printf("Error: Invalid magic value 0x%04X, expected 0x%04X\r\n", header.magic, kOtpMagic);
        return;
    }
    // The data names the block it was made for, so data prepared for one block cannot end up in
    // another through a mistyped name.
    if(header.index != (uint8_t)block) {
        printf("Error: OTP index mismatch - data contains index %d, but writing to OTP%d\r\n", header.index,
               (int)block);
        return;
    }
    printf("OTP header validated: magic=0x%04X, index=%d, version=%d\r\n", header.magic, header.index, header.version);
    printf("Warning! This operation is irreversible! Are you sure? y/n");
    // The prompt has no line end, so it is pushed out by hand before the wait for a key; otherwise
    // it could still sit in the buffer while the user is expected to answer.
    fflush(stdout);
    switch(cli_read_confirmation(pipe)) {
    case CliConfirmationYes:
        printf("\r\nProgramming OTP...\r\n");
        fflush(stdout);
        printf(zelk_hal_flash_otp_program(block, data, length) ? "Done\r\n" : "Programming error\r\n");
        break;
    case CliConfirmationNo: printf("\r\nCancelled.\r\n"); break;
    // The shell's other end is gone, so nothing is written and nobody is left to tell.
    case CliConfirmationBroken: break;
    }
}

// Gives 0 to 15, or -1 for any other character, which lets the caller tell a bad digit from a
// zero.
int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Turns two digits at a time into one byte, high half first: "3aF0" gives 0x3A, 0xF0 and a length
// of 2. A "0x" prefix is refused, as 'x' is no digit. A bad digit late in the text leaves earlier
// bytes already written to `out`, while `length` is set on success only.
bool cli_otp_parse_hex(const char* text, uint8_t* out, size_t capacity, size_t* length) {
    const size_t digits = strlen(text);
    if(digits == 0 || digits % 2 != 0 || digits / 2 > capacity) return false;
    for(size_t i = 0; i < digits; i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if(high < 0 || low < 0) return false;
        out[i / 2] = (uint8_t)(high << 4 | low);
    }
    *length = digits / 2;
    return true;
}

void cli_command_gpio(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    CliWord name;
    CliWord value;
    // Stays null when a word is missing, the value is neither "0" nor "1", or the name is unknown,
    // so one check below covers all bad input before a pin is touched.
    const GpioName* gpio = nullptr;
    if(args && args_read_string_and_trim(args, name.get()) && args_read_string_and_trim(args, value.get()) &&
       (value.is("0") || value.is("1"))) {
        for(const GpioName& candidate : kGpios) {
            if(name.is(candidate.name)) gpio = &candidate;
        }
    }
    if(!gpio) {
        gpio_usage();
        return;
    }
    const bool high = value.is("1");
    zelk_hal_gpio_write(gpio->pin, high);
    printf("Pin %s => %u\r\n", gpio->name, high ? 1u : 0u);
}

void cli_command_factory_reset(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    bool shipping_mode = false;
    bool help = false;
    CliWord word;
    // Options may come in any order. Help wins over everything else, and an unknown word also ends
    // in the help text, so a mistyped option never leads to a reset.
    while(args && args_read_string_and_trim(args, word.get())) {
        if(word.is("-s") || word.is("--shipping-mode")) {
            shipping_mode = true;
        } else if(word.is("-h") || word.is("--help")) {
            help = true;
        } else {
            printf("Unknown argument: %s\r\n", word.c_str());
            help = true;
            break;
        }
    }
    if(help) {
        factory_reset_help();
        return;
    }
    // The update session keeps the updater from running meanwhile. A build
    // without the updater service resets without one.
    Updater* updater = nullptr;
    // From here on the record, and after a successful start the session, must be given back on
    // every way out. The session is taken before the question, so it also covers the time spent
    // waiting for the answer.
    if(zelk_record_exists(RECORD_UPDATER)) {
        updater = static_cast<Updater*>(zelk_record_open(RECORD_UPDATER));
        const UpdaterStatus status = updater_session_start(updater);
        if(status != UpdaterStatusOk) {
            printf("Factory reset is not allowed: %s\r\n", updater_get_status_string(status));
            // Only the record is closed here, because no session was started.
            zelk_record_close(RECORD_UPDATER);
            return;
        }
    }
    printf("Warning! This will wipe all the data from the device! Are you sure? y/n");
    fflush(stdout);
    switch(cli_read_confirmation(pipe)) {
    case CliConfirmationYes:
        printf("\r\n");
        // `updater` is null when the service does not exist.
        factory_reset_perform(updater, shipping_mode);
        break;
    case CliConfirmationNo: printf("\r\nCancelled\r\n"); break;
    case CliConfirmationBroken: break;
    }
    // Reached after a refusal and a broken pipe as well, and after the reset if that call returns.
    // The session ends before the record it was started through is closed.
    if(updater) {
        updater_session_stop(updater);
        zelk_record_close(RECORD_UPDATER);
    }
}

void cli_command_otp(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    CliWord command;
    if(!args || !args_read_string_and_trim(args, command.get())) {
        otp_usage();
    } else if(command.is("dump")) {
        otp_dump(args);
    } else if(command.is("program")) {
        otp_program(pipe, args);
    } else {
        otp_usage();
    }
}
