/* TinyUSB options of the firmware: the only place where the stack is
 * configured. One device port (0) on the chip's high-speed controller,
 * driven by our device-controller driver (dcd_m47.cpp), on the runtime's
 * kernel objects (tusb_os_custom.h), with the CDC-NCM network class. */
#ifndef KIVO_TUSB_CONFIG_H
#define KIVO_TUSB_CONFIG_H

/* The chip's family and part: a high-speed controller with nine endpoints
 * each way and a built-in high-speed PHY. */
#define CFG_TUSB_MCU OPT_MCU_STM32U5
#define STM32U5A9xx
#define CFG_TUSB_OS OPT_OS_CUSTOM

#define CFG_TUD_ENABLED 1
#define CFG_TUD_MAX_SPEED OPT_MODE_HIGH_SPEED
#define CFG_TUD_ENDPOINT0_SIZE 64
#define CFG_TUD_TASK_QUEUE_SZ 32

/* Errors of the stack reach the firmware log at debug level ("tUSB"). */
#define CFG_TUSB_DEBUG 1
#define CFG_TUSB_DEBUG_PRINTF usb_srv_log

#define CFG_TUSB_MEM_SECTION
#define CFG_TUSB_MEM_ALIGN __attribute__((aligned(4)))

/* Network class: CDC-NCM only. Two transfer blocks each way, so that one
 * fills while the other is on the bus. */
#define CFG_TUD_NCM 1
#define CFG_TUD_ECM_RNDIS 0
#define CFG_TUD_NCM_IN_NTB_MAX_SIZE 8192
#define CFG_TUD_NCM_OUT_NTB_MAX_SIZE 8192
#define CFG_TUD_NCM_IN_NTB_N 2
#define CFG_TUD_NCM_OUT_NTB_N 2

#endif /* KIVO_TUSB_CONFIG_H */
