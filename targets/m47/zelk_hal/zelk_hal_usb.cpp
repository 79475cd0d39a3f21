/*
 * Brings up the high-speed USB controller and its PHY in one fixed sequence and lets the device
 * stack install its interrupt handler.
 */
#include "zelk_hal_usb.h"

#include "zelk_hal_bus_table.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_reg.h"

#include <chip/regs.h>
#include <chip/usb_otg.h>

#include <zelk/core/log.h>

void zelk_hal_usb_init() {
    // The PHY runs from the 16 MHz HSE.
    reg_modify(CHIP_RCC_CCIPR2, CHIP_RCC_CCIPR2_OTGHSSEL_MASK, 0);
    zelk_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, 10);
    zelk_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, 10);
    // Both clocks must be on before the controller's own registers are written further down.
    zelk_hal_bus_enable(ZelkHalBusUSBHS);
    zelk_hal_bus_enable(ZelkHalBusUSBPHY);
    reg_modify(CHIP_SYSCFG_OTGHSPHYCR, CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_MASK,
               CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ << CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_SHIFT);
    reg_set(CHIP_PWR_SVMCR, CHIP_PWR_SVMCR_USV);
    reg_set(CHIP_PWR_VOSR, CHIP_PWR_VOSR_USBPWREN | CHIP_PWR_VOSR_USBBOOSTEN);
    // The PHY is enabled last, after its reference clock is selected and its supply is on.
    reg_set(CHIP_SYSCFG_OTGHSPHYCR, CHIP_SYSCFG_OTGHSPHYCR_EN);
    reg_modify(CHIP_USB_GCCFG, CHIP_USB_GCCFG_VBDEN, 0);
    // With VBUS detection off, these bits supply the session-valid state by software.
    reg_set(CHIP_USB_GOTGCTL, CHIP_USB_GOTGCTL_BVALOEN | CHIP_USB_GOTGCTL_BVALOVAL);
    ZELK_LOG_I("ZelkHalUsb", "Init OK");
}

void zelk_hal_usb_set_irq(ZelkHalInterruptISR isr, void* context) {
    zelk_hal_interrupt_set_isr_ex(ZelkHalInterruptIdUSBHS, ZelkHalInterruptPriorityNormal, isr, context);
}
