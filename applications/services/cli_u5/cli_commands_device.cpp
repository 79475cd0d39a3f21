// The device commands of the main registry: device_info, sysctl, display,
// status_lights, light_sensor, audio and date.
#include "cli_commands_device.h"
#include "cli_u5.h"

#include <audio.h>
#include <back_display.h>
#include <cli_intercom.h>
#include <front_display.h>
#include <gui.h>
#include <image.h>
#include <status_lights.h>
#include <storage.h>

#include "cli/cli_command.h"
#include "containers/pipe.h"
#include "toolbox/strint.h"

#include <zelk_hal_bus.h>
#include <zelk_hal_light_sensor.h>
#include <zelk_hal_nvm.h>
#include <zelk_hal_rtc.h>
#include <zelk_hal_version.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstdio>
#include <cstring>

namespace {

// Lets a shell user inspect and drive the device's screens, lights, sound, clock and settings. A
// handler takes its words from the argument string and checks them before it acts; then it either
// calls the hardware layer directly or opens a service's record, makes its calls and closes the
// record again. Records are held only for the length of a command, so every path after an open has
// to reach the matching close. The persistent Debug flag is the one state here that steers another
// command: it decides whether backup storage can be unlocked.
constexpr uint32_t kDisplayShowPollMs = 50;
// Shares one byte with the percentages and works as a marker because it lies outside 0 to 100. The
// clamp in display_brightness keeps a typed 255 from being taken for it.
constexpr uint8_t kBrightnessAuto = 255;
constexpr uint8_t kBrightnessMax = 100;

// device_info -------------------------------------------------------------------

void print_info_line(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    // Pads the key to 30 columns so that the values line up; a longer key is not cut but shifts
    // its value. cli_command_device_info prints its own lines in the same format.
    printf("%-30s: %s\r\n", key, value);
}

// sysctl --------------------------------------------------------------------------

void sysctl_usage() {
    printf("Usage:\r\n");
    printf("sysctl <cmd>\r\n");
    printf("Cmd list:\r\n");
    printf("\tdebug - enables or disables debug mode\r\n");
    // Listed under the same condition that cli_command_sysctl checks before running it, so the two
    // must change together.
    if(zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug)) {
        printf("\tstorage_bkp_unlock - locks or unlocks backup storage\r\n");
    }
}

// Compares the whole rest of the line, not one word, so "1 x" is refused.
void sysctl_debug(ZelkString* args) {
    if(zelk_string_equal_str(args, "1")) {
        zelk_hal_nvm_set_flag(ZelkHalNvmFlagDebug);
        printf("Debug enabled.\r\n");
    } else if(zelk_string_equal_str(args, "0")) {
        zelk_hal_nvm_reset_flag(ZelkHalNvmFlagDebug);
        printf("Debug disabled.\r\n");
    } else {
        cli_print_usage("sysctl debug", "<1|0>", zelk_string_get_cstr(args));
    }
    // Runs on every path, even after a usage error, when the flag is unchanged.
    cli_command_update_debug_mode();
}

void sysctl_storage_bkp_unlock(ZelkString* args) {
    const bool unlock = zelk_string_equal_str(args, "1");
    // `unlock` is false both for "0" and for bad text, so "0" has to be told apart here before the
    // storage is touched.
    if(!unlock && !zelk_string_equal_str(args, "0")) {
        cli_print_usage("sysctl storage_bkp_unlock", "<1|0>", zelk_string_get_cstr(args));
        return;
    }
    StorageRecord storage;
    // The sense is inverted: "1" means unlock and therefore read-only false.
    storage_backup_set_readonly(storage.get(), !unlock);
    printf(unlock ? "Backup storage unlocked.\r\n" : "Backup storage locked.\r\n");
}

// display -------------------------------------------------------------------------

void display_usage() {
    printf("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n");
    printf("Actions:\r\n");
    printf("\tshow <path_file> - show image from path_file\r\n");
    printf("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
}

// Shows the picture for as long as the command runs. The GUI lock is taken for each change to the
// widget tree and released in between, since the wait for the user has no time limit and would
// otherwise block everyone else who needs the lock.
void display_show(PipeSide* pipe, GuiDisplayId display, ZelkString* args) {
    CliWord path;
    if(!args_read_probably_quoted_string_and_trim(args, path.get())) zelk_string_reset(path.get());
    {
        // The inner scope ends the use of storage before the long wait below.
        StorageRecord storage;
        if(!storage_file_exists(storage.get(), path.c_str())) {
            printf("Error! File not found '%s'\r\n", path.c_str());
            return;
        }
    }
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(gui);
    Image* image = image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display));
    const bool shown = image_set_source(image, path.c_str());
    // A rejected image is freed under the same lock that covered its creation. The pointer is dead
    // from here on, so the code below goes by `shown` alone.
    if(!shown) image_free(image);
    gui_unlock(gui);
    // The image stays up until the pipe breaks or the next character is ETX (Ctrl+C). The pipe is
    // checked every 50 ms, which bounds the delay before the image is removed.
    if(!shown) {
        printf("Error! Unable to set '%s' as image source\r\n", path.c_str());
    } else {
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) zelk_delay_ms(kDisplayShowPollMs);
        gui_lock(gui);
        image_free(image);
        gui_unlock(gui);
    }
    zelk_record_close(RECORD_GUI);
}

// Takes "auto" or a whole decimal number. Numbers above 100 are lowered to 100 rather than
// refused, so "250" sets 100, while "80%" is an error because a character is left after the
// digits.
void display_brightness(GuiDisplayId display, ZelkString* args) {
    uint8_t brightness;
    uint32_t value;
    char* end = nullptr;
    if(zelk_string_equal_str(args, "auto")) {
        brightness = kBrightnessAuto;
    } else if(!zelk_string_empty(args) &&
              strint_to_uint32(zelk_string_get_cstr(args), &end, &value, 10) == StrintParseNoError && *end == '\0') {
        // Clamped before the cast: 300 would otherwise wrap to 44 in a byte.
        brightness = value > kBrightnessMax ? kBrightnessMax : (uint8_t)value;
    } else {
        printf("Error! Unable to parse '%s' as brightness value ", zelk_string_get_cstr(args));
        return;
    }
    if(display == GuiDisplayIdBack) {
        auto* back = static_cast<BackDisplaySrv*>(zelk_record_open(RECORD_BACK_DISPLAY));
        back_display_set_brightness(back, brightness);
        zelk_record_close(RECORD_BACK_DISPLAY);
    } else {
        auto* front = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
        front_display_set_brightness(front, brightness);
        zelk_record_close(RECORD_FRONT_DISPLAY);
    }
}

// status_lights -------------------------------------------------------------------

bool read_byte_value(ZelkString* args, uint8_t* out) {
    // Read into a wider type so that the range can be checked before narrowing; 256 would become 0
    // as a byte. On failure `out` keeps its old value.
    int32_t value;
    if(!args_read_int_and_trim(args, &value) || value < 0 || value > 255) return false;
    *out = (uint8_t)value;
    return true;
}

// audio ---------------------------------------------------------------------------

void audio_usage(const char* word) {
    printf("Invalid command %s\r\n", word);
    printf("Usage:\r\n");
    printf("audio start <path>\r\n");
    printf("audio stop\r\n");
}

// date ----------------------------------------------------------------------------

void print_datetime(const char* prefix, const DateTime& dt) {
    // Pads with zeros, as in "2025-03-07 09:05:00 5", which is also the form that cli_date_parse
    // reads back.
    printf("%s%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d", prefix, dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
           dt.weekday);
}

}  // namespace

void cli_command_device_info(PipeSide* pipe, ZelkString* args, void* context) {
    (void)args;
    (void)context;
    printf("%-30s: %s\r\n", "name", "KIVO Box");
    zelk_hal_info_get(print_info_line, '_', nullptr);
    // The co-processor's answer goes straight into the pipe, after what is
    // buffered here.
    fflush(stdout);
    // A failure here does not end the command: the lines above are already out, and the status
    // line below reports the error.
    const bool coprocessor = cli_command_sl_cli_send_command_get_response(pipe, "device_info");
    printf("%-30s: %s\r\n", "sl_intercom_status", coprocessor ? "ok" : "error");
}

void cli_command_sysctl(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    CliWord command;
    if(!args || !args_read_string_and_trim(args, command.get())) {
        sysctl_usage();
    } else if(command.is("debug")) {
        // The command word has been taken off, so the handler sees only what follows it.
        sysctl_debug(args);
    } else if(command.is("storage_bkp_unlock") && zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug)) {
        // While the Debug flag is clear this command falls through to the usage text, like an
        // unknown one.
        sysctl_storage_bkp_unlock(args);
    } else {
        sysctl_usage();
    }
}

void cli_command_display(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    CliWord which;
    CliWord action;
    // Both words are checked before anything is opened. Past this point `which` is either "front"
    // or "back", so the choice below needs no error case, and `args` holds only the action's own
    // arguments.
    if(!args || !args_read_string_and_trim(args, which.get()) || !(which.is("front") || which.is("back")) ||
       !args_read_string_and_trim(args, action.get()) || !(action.is("show") || action.is("brightness"))) {
        display_usage();
        return;
    }
    const GuiDisplayId display = which.is("front") ? GuiDisplayIdFront : GuiDisplayIdBack;
    if(action.is("show")) {
        display_show(pipe, display, args);
    } else {
        display_brightness(display, args);
    }
}

void cli_command_status_lights(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    // The three words fill red, green and blue in that order; the fourth component stays 255. If
    // one word is missing or out of range, the partly filled colour is dropped and the lights are
    // not touched.
    Color color = {0, 0, 0, 255};
    if(!args || !read_byte_value(args, &color.r) || !read_byte_value(args, &color.g) ||
       !read_byte_value(args, &color.b)) {
        printf("Usage:\r\n");
        printf("status_lights <0-255> <0-255> <0-255>\r\n");
        return;
    }
    auto* lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
    status_lights_run_preset(lights, StatusLightsPresetStaticColor, color);
    zelk_record_close(RECORD_STATUS_LIGHTS);
}

void cli_command_light_sensor(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    float lux = 0;
    // Stops at the first read that fails and prints values only when all three have succeeded, so
    // no partial result appears.
    if(!zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, ZelkHalLightSensorLightWavelength600nm, &data0) ||
       !zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, ZelkHalLightSensorLightWavelength840nm, &data1) ||
       !zelk_hal_light_sensor_read_lux(&zelk_hal_i2c_handle_1, &lux)) {
        printf("Error: Can't reach sensor via I2C.\r\n");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    printf("lux  : %.2f\r\n", (double)lux);
}

void cli_command_audio(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    CliWord command;
    if(!args || !args_read_string_and_trim(args, command.get())) return;
    if(command.is("start")) {
        CliWord path;
        // Without a readable path the string is emptied, and the existence check then decides.
        if(!args_read_probably_quoted_string_and_trim(args, path.get())) zelk_string_reset(path.get());
        bool exists;
        {
            // The result is carried out of the scope so that storage is no longer in use when the
            // audio service is opened.
            StorageRecord storage;
            exists = storage_file_exists(storage.get(), path.c_str());
        }
        if(!exists) {
            printf("File %s does not exist\r\n", path.c_str());
            return;
        }
        auto* audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
        if(!audio_play_file(audio, path.c_str())) printf("Failed to play file %s\r\n", path.c_str());
        zelk_record_close(RECORD_AUDIO);
    } else if(command.is("stop")) {
        auto* audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
        audio_stop(audio);
        zelk_record_close(RECORD_AUDIO);
    } else {
        audio_usage(command.c_str());
    }
}

// False means the text has the wrong form, true that seven numbers were read, not that they make a
// valid date: the caller must still validate. "2025-03-07 09:05:00" lacks the last number, so it
// gives `fields` 6 and false, with `datetime` untouched. A month of 257 would narrow to 1 and pass
// as January, hence the zero value instead. Text after the seventh number is ignored.
bool cli_date_parse(const char* text, DateTime* datetime, int* fields) {
    unsigned short year, month, day, hour, minute, second, weekday;
    *fields = sscanf(text, "%hu-%hu-%hu %hu:%hu:%hu %hu", &year, &month, &day, &hour, &minute, &second, &weekday);
    if(*fields != 7) return false;
    // The calendar's one-byte fields take nothing above 255: a value that
    // would wrap into range is refused here, before it is narrowed.
    if(month > 255 || day > 255 || hour > 255 || minute > 255 || second > 255 || weekday > 255) {
        *datetime = DateTime{};
        return true;
    }
    *datetime = DateTime{(uint8_t)hour, (uint8_t)minute, (uint8_t)second, 0, (uint8_t)day, (uint8_t)month,
                         year,          (uint8_t)weekday};
    return true;
}

void cli_command_date(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    DateTime datetime;
    // No argument means show the clock; any other text is taken as a new time.
    if(!args || zelk_string_empty(args)) {
        zelk_hal_rtc_get_datetime(&datetime);
        print_datetime("", datetime);
        return;
    }
    int fields = 0;
    if(!cli_date_parse(zelk_string_get_cstr(args), &datetime, &fields)) {
        printf("Invalid datetime format, use `%s`. sscanf %d %s", "%Y-%m-%d %H:%M:%S %u", fields,
               zelk_string_get_cstr(args));
        return;
    }
    // Also catches the zero value that stands for numbers too large for their fields. The clock is
    // set only after this check.
    if(!datetime_validate_datetime(&datetime)) {
        printf("Invalid datetime data");
        return;
    }
    zelk_hal_rtc_set_datetime(&datetime);
    // Read back so that the line shows what the clock now holds rather than what was typed.
    zelk_hal_rtc_get_datetime(&datetime);
    print_datetime("New datetime is: ", datetime);
}
