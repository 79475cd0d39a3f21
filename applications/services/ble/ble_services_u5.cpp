// Device Information, Battery and the two UART services.
#include "ble_services_u5.h"

#include <power.h>
#include <zelk_hal_version.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstring>

// Supplies the table of descriptors from which the GATT service objects are made, along with the
// init and run steps of most of them. Device Information fills its values once, in its init.
// Battery publishes its values in its init and again on every Run, which a power event queues from
// the power thread. The two threads meet in the battery context, where an atomic holds the last
// event type. Characteristics are reached by position in service->chars, so the index enums and
// the characteristic tables have to keep the same order.
#define TAG "BleServiceU5"

bool ble_service_device_events_init(BleServiceObject* service);
bool ble_service_device_events_run(BleServiceObject* service);

namespace {

// Device Information ---------------------------------------------------------------

typedef struct {
    ZelkString* hw_revision;
    ZelkString* sw_revision;
    ZelkString* serial_number;
} BleDeviceInfoDataContext;

// Each value is a position in kDeviceInfoChars and in service->chars, so a reordering has to be
// made in both places.
enum : uint8_t { kSerialNumber = 0, kHardwareRevision = 1, kSoftwareRevision = 2 };

// A capacity of 0 lets the first value set the size, because the lengths of these texts are not
// known until the device information has been read.
const BleCharacteristicDescriptor kDeviceInfoChars[] = {
    {kSerialNumber, 0, 0, "Serial Number"},
    {kHardwareRevision, 0, 0, "Hardware Revision"},
    {kSoftwareRevision, 0, 0, "Software Revision"},
};

// Called back with one key and value at a time while device_info_init waits in zelk_hal_info_get.
// Keys other than these three are passed over.
void device_info_key(const char* key, const char* value, bool, void* context) {
    auto* info = static_cast<BleDeviceInfoDataContext*>(context);
    if(strcmp(key, "u5_hardware_uid") == 0)
        zelk_string_set_str(info->serial_number, value);
    else if(strcmp(key, "u5_firmware_target") == 0)
        zelk_string_set_str(info->hw_revision, value);
    else if(strcmp(key, "u5_firmware_commit") == 0)
        zelk_string_set_str(info->sw_revision, value);
}

void set_text(BleServiceObject* service, uint8_t index, const ZelkString* text) {
    ble_characteristic_set_data(service->chars[index], reinterpret_cast<const uint8_t*>(zelk_string_get_cstr(text)),
                                zelk_string_size(text));
}

// The three strings live only for this call: the callback fills them through the context pointer,
// they are set as characteristic values, and then they are freed.
bool device_info_init(BleServiceObject* service) {
    BleDeviceInfoDataContext info = {zelk_string_alloc(), zelk_string_alloc(), zelk_string_alloc()};
    // The keys that device_info_key compares are spelt with the '_' passed here, so the two have
    // to change together.
    zelk_hal_info_get(device_info_key, '_', &info);
    set_text(service, kSerialNumber, info.serial_number);
    set_text(service, kHardwareRevision, info.hw_revision);
    set_text(service, kSoftwareRevision, info.sw_revision);
    zelk_string_free(info.hw_revision);
    zelk_string_free(info.sw_revision);
    zelk_string_free(info.serial_number);
    return true;
}

// Battery --------------------------------------------------------------------------

typedef struct {
    // Written on the power thread, read on the BLE thread.
    std::atomic<PowerEventType> event_type;
    ZelkPubSubSubscription* pubsub_subscription;
} BleBatteryServiceContext;

enum : uint8_t { kBatteryLevel = 0, kBatteryStatus = 1 };

const BleCharacteristicDescriptor kBatteryChars[] = {
    {kBatteryLevel, 1, 0, "Battery Level"},
    {kBatteryStatus, BLE_BATTERY_STATUS_SIZE, 0, "Battery Status"},
};

// Every call opens the record again, so each caller has to match it with one
// zelk_record_close(RECORD_POWER).
Power* power_record() { return static_cast<Power*>(zelk_record_open(RECORD_POWER)); }

// Takes fresh figures from the power service and sets both values from them. battery_init calls it
// directly for the first values; later calls come as the service's run step.
bool battery_run(BleServiceObject* service) {
    auto* context = static_cast<BleBatteryServiceContext*>(service->context);
    PowerInfo info;
    power_get_info(power_record(), &info);
    zelk_record_close(RECORD_POWER);
    const uint8_t level = info.charge;
    uint8_t status[BLE_BATTERY_STATUS_SIZE];
    // Presence comes from the last power event, not from PowerInfo: PowerEventBatteryNotPresent
    // clears it and any other type counts as present.
    ble_battery_status_value(context->event_type.load() != PowerEventBatteryNotPresent, info.is_charging, status);
    ble_characteristic_set_data(service->chars[kBatteryLevel], &level, sizeof(level));
    ble_characteristic_set_data(service->chars[kBatteryStatus], status, sizeof(status));
    return true;
}

// Power thread. The event is kept and a Run queued without the service
// lock: the battery's run asks the power service for its figures while it
// holds that lock, and would wait for a power thread waiting here.
void battery_power_event(const void* message, void* context) {
    auto* service = static_cast<BleServiceObject*>(context);
    auto* battery = static_cast<BleBatteryServiceContext*>(service->context);
    // Stored before the Run is queued, so the run finds this event or a newer one. Two events
    // ahead of one run leave only the second to be seen.
    battery->event_type.store(static_cast<const PowerEvent*>(message)->type);
    ble_service_enqueue_run(service);
}

// The order matters: battery_run reads event_type through service->context, so both are set before
// it, and the subscription comes last because battery_power_event uses the same context from
// another thread.
bool battery_init(BleServiceObject* service) {
    auto* context = new BleBatteryServiceContext{};
    // Counts the battery as present until an event says otherwise, since the first battery_run
    // comes before any event can arrive.
    context->event_type.store(PowerEventBatteryPresent);
    service->context = context;
    battery_run(service);
    context->pubsub_subscription =
        zelk_pubsub_subscribe(power_get_pubsub(power_record()), battery_power_event, service);
    zelk_record_close(RECORD_POWER);
    return true;
}

// UART -----------------------------------------------------------------------------

bool uart_init(BleServiceObject*) { return true; }

const BleCharacteristicDescriptor kNordicUartChars[] = {
    {BLE_UART_RX_INDEX, BLE_NORDIC_UART_CAPACITY, 0, "Uart Rx"},
    {BLE_UART_TX_INDEX, BLE_NORDIC_UART_CAPACITY, 0, "Uart Tx"},
};

const BleCharacteristicDescriptor kHm10UartChars[] = {
    {BLE_UART_RX_INDEX, BLE_HM10_UART_CAPACITY, 0, "HM10 Rx"},
    {BLE_UART_TX_INDEX, BLE_HM10_UART_CAPACITY, 0, "HM10 Tx"},
};

const BleCharacteristicDescriptor kDeviceEventsChars[] = {
    {0, 4, 0, "Event Flags"},
};

// Power state bits of the Battery Level Status.
constexpr uint16_t kBatteryPresent = 1u << 0;
// A shift is the lowest bit of its field, and the other constants are field values before
// shifting. Charge state starts at bit 5 and charge level at bit 7, which leaves two bits for
// states up to 2.
constexpr uint16_t kWiredSourceShift = 1;
constexpr uint16_t kChargeStateShift = 5;
constexpr uint16_t kChargeStateCharging = 1;
constexpr uint16_t kChargeStateDischarging = 2;
constexpr uint16_t kChargeLevelShift = 7;
constexpr uint16_t kChargeLevelGood = 1;
constexpr uint16_t kChargingTypeShift = 9;
constexpr uint16_t kChargingTypeConstantCurrent = 2;

}  // namespace

// Present and charging gives 1 + 2 + 32 + 128 + 1024 = 0x04A3, so out is 0, 0xA3, 0x04. Present
// and discharging gives 1 + 64 + 128 + 1024 = 0x04C1. Charge level and charging type are the same
// in every case.
void ble_battery_status_value(bool battery_present, bool charging, uint8_t out[BLE_BATTERY_STATUS_SIZE]) {
    uint16_t state = battery_present ? kBatteryPresent : 0;
    if(charging) state |= 1u << kWiredSourceShift;
    state |= (charging ? kChargeStateCharging : kChargeStateDischarging) << kChargeStateShift;
    state |= kChargeLevelGood << kChargeLevelShift;
    state |= kChargingTypeConstantCurrent << kChargingTypeShift;
    out[0] = 0;
    out[1] = (uint8_t)(state & 0xFF);
    out[2] = (uint8_t)(state >> 8);
}

// A pack adds one count byte, and an index and a size byte for each entry: 237 + 2 + 1 + 12 = 252,
// below the limit of 500. The smaller HM10 value fits as well.
static_assert(BLE_NORDIC_UART_CAPACITY + 2 + 1 + sizeof(BleIntercomFrameHeader) < BLE_INTERCOM_MESSAGE_LIMIT,
              "a UART value must fit one Ble message");

// Rows stand in index order because ble_alloc takes row i for services[i]. The number after the
// index has to equal the length of the row's characteristic table. A null last entry means the
// service has no run step.
const BleServiceDescriptor ble_service_descriptors[BleServiceIndexCount] = {
    {BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, kDeviceInfoChars, "Device Information", device_info_init,
     nullptr},
    {BleServiceIndexBattery, 2, BleServiceInitMethodLocal, kBatteryChars, "Battery Service", battery_init, battery_run},
    {BleServiceIndexNordicUart, 2, BleServiceInitMethodRemote, kNordicUartChars, "Nordic UART", uart_init, nullptr},
    {BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote, kHm10UartChars, "HM10 UART", uart_init, nullptr},
    {BleServiceIndexDeviceEvents, 1, BleServiceInitMethodRemote, kDeviceEventsChars, "Device Events",
     ble_service_device_events_init, ble_service_device_events_run},
};
