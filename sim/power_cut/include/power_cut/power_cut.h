// Power cuts at a chosen write: the device's storage models (the card, the
// flash) and the co-processor simulator's image slots count every write
// they make in one record of the state folder (power_cut.bin, shared by the
// device process, the programs it becomes and its co-processor simulator).
// Armed with a budget of N writes, the (N + 1)th write does not happen: the
// power goes first. The device process and its simulator both end at once,
// as on a board that loses its supply, and the record disarms itself so
// that the next power-on runs as usual.
//
// What one write is: the card, one block of 512 bytes; the flash, one bank
// erase, the first word programmed into each 8 KiB page, or one option-byte
// programming; a co-processor slot, one 4 KiB block of the stored image.
// The counts are kept whether or not a cut is armed, so that a first run
// tells how many writes of each kind an operation makes.
//
// Thread-safe and safe across processes (the record is updated with atomic
// operations on shared memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class PowerCutWrite : uint8_t { Card = 0, Flash = 1, Slot = 2 };
inline constexpr int kPowerCutWriteKinds = 3;

// The exit status of a process that lost its power.
inline constexpr int kPowerCutExitStatus = 76;

// Opens (or makes) the record in `state_folder`. Until then writes are not
// counted. Safe to call again with the same folder.
void power_cut_open(const std::string& state_folder);

// What losing the power does in this process besides ending it (the device
// stops its co-processor simulator; the simulator stops its device). Runs
// on the thread that made the write, which never continues.
void power_cut_set_handler(std::function<void()> on_cut);

// Counts one write of `kind` that is about to be made. When the armed budget
// is spent the power goes instead and this does not return.
void power_cut_before_write(PowerCutWrite kind);

// Arms a cut after `writes` more writes of any of the kinds in `kinds_mask`
// (bit per PowerCutWrite; writes of other kinds pass and are not counted
// against the budget). Resets the counts.
void power_cut_arm(uint64_t writes, uint32_t kinds_mask = 0x7);
void power_cut_disarm();
// The same from the words "N [card] [flash] [slot]" (no kind named: all);
// false, with nothing armed, for other words.
bool power_cut_arm_from_words(const std::vector<std::string>& words);
// Arms from the environment variable KIVO_POWER_CUT ("N [kinds]"), once: the
// variable is removed, so that the programs this process becomes and its
// simulator do not arm again. Writes a line to stderr when it is malformed.
void power_cut_arm_from_environment();

struct PowerCutStatus {
    bool armed = false;
    uint64_t remaining = 0;  // writes still allowed while armed
    uint32_t kinds_mask = 0;
    uint64_t writes[kPowerCutWriteKinds] = {0, 0, 0};  // since the last arm or reset of the counts
    uint64_t cuts = 0;                                 // cuts made since the record was made
};
PowerCutStatus power_cut_status();
void power_cut_reset_counts();

// The name of a kind ("card", "flash", "slot"); false for an unknown name.
const char* power_cut_kind_name(PowerCutWrite kind);
bool power_cut_kind_from_name(const std::string& name, PowerCutWrite* kind);
