// Peripheral clock and reset control through the RCC enable and reset
// registers. Each id names one peripheral's bit (the table zelk_hal_bus) in
// its register group; the group ids name the whole group (APB) or nothing
// (AHB, APB2). Any thread; each call runs in a critical section. An id out of
// range, or an APB peripheral not in the state the call expects, is a crash.
#pragma once

#include <cstdint>

typedef enum {
    // AHB1: AHB1ENR / AHB1RSTR
    ZelkHalBusAHB1_GRP1 = 0,
    ZelkHalBusGPDMA1,
    ZelkHalBusCORDIC,
    ZelkHalBusFMAC,
    ZelkHalBusMDF1,
    ZelkHalBusFLASH,
    ZelkHalBusCRC,
    ZelkHalBusTSC,
    ZelkHalBusRAMCFG,
    ZelkHalBusDMA2D,
    ZelkHalBusGTZC1,
    ZelkHalBusBKPSRAM,
    ZelkHalBusICACHE1,
    ZelkHalBusDCACHE1,
    ZelkHalBusSRAM1,
    // AHB2 (first register): AHB2ENR1 / AHB2RSTR1
    ZelkHalBusAHB2_GRP1 = 15,
    ZelkHalBusGPIOA,
    ZelkHalBusGPIOB,
    ZelkHalBusGPIOC,
    ZelkHalBusGPIOD,
    ZelkHalBusGPIOE,
    ZelkHalBusGPIOF,
    ZelkHalBusGPIOG,
    ZelkHalBusGPIOH,
    ZelkHalBusGPIOI,
    ZelkHalBusGPIOJ,
    ZelkHalBusADC12,
    ZelkHalBusDCMI_PSSI,
    ZelkHalBusOTG_HS,
    ZelkHalBusUSBHS,
    ZelkHalBusUSBPHY,
    ZelkHalBusRNG,
    ZelkHalBusPKA,
    ZelkHalBusOCTOSPIM,
    ZelkHalBusOTFDEC1,
    ZelkHalBusSDMMC1,
    ZelkHalBusSDMMC2,
    ZelkHalBusSRAM2,
    ZelkHalBusSRAM3,
    // AHB3: AHB3ENR / AHB3RSTR
    ZelkHalBusAHB3_GRP1 = 39,
    ZelkHalBusLPGPIO1,
    ZelkHalBusPWR,
    ZelkHalBusADC4,
    ZelkHalBusDAC1,
    ZelkHalBusLPDMA1,
    ZelkHalBusADF1,
    ZelkHalBusGTZC2,
    ZelkHalBusSRAM4,
    // AHB2 (second register): AHB2ENR2 / AHB2RSTR2
    ZelkHalBusAHB2_GRP2 = 48,
    ZelkHalBusFSMC,
    ZelkHalBusOCTOSPI1,
    ZelkHalBusOCTOSPI2,
    ZelkHalBusHSPI1,
    ZelkHalBusSRAM5,
    // APB1 (first register): APB1ENR1 / APB1RSTR1
    ZelkHalBusAPB1_GRP1 = 54,
    ZelkHalBusTIM2,
    ZelkHalBusTIM3,
    ZelkHalBusTIM4,
    ZelkHalBusTIM5,
    ZelkHalBusTIM6,
    ZelkHalBusTIM7,
    ZelkHalBusWWDG,
    ZelkHalBusSPI2,
    ZelkHalBusUSART2,
    ZelkHalBusUSART3,
    ZelkHalBusUART4,
    ZelkHalBusUART5,
    ZelkHalBusI2C1,
    ZelkHalBusI2C2,
    ZelkHalBusCRS,
    ZelkHalBusUSART6,
    // APB1 (second register): APB1ENR2 / APB1RSTR2
    ZelkHalBusAPB1_GRP2 = 71,
    ZelkHalBusI2C4,
    ZelkHalBusLPTIM2,
    ZelkHalBusFDCAN1,
    ZelkHalBusUCPD1,
    ZelkHalBusI2C5,
    ZelkHalBusI2C6,
    // APB2: APB2ENR / APB2RSTR
    ZelkHalBusAPB2_GRP1 = 78,
    ZelkHalBusTIM1,
    ZelkHalBusSPI1,
    ZelkHalBusTIM8,
    ZelkHalBusUSART1,
    ZelkHalBusTIM15,
    ZelkHalBusTIM16,
    ZelkHalBusTIM17,
    ZelkHalBusSAI1,
    ZelkHalBusSAI2,
    // APB3: APB3ENR / APB3RSTR
    ZelkHalBusAPB3_GRP1 = 88,
    ZelkHalBusSYSCFG,
    ZelkHalBusSPI3,
    ZelkHalBusLPUART1,
    ZelkHalBusI2C3,
    ZelkHalBusLPTIM1,
    ZelkHalBusLPTIM3,
    ZelkHalBusLPTIM4,
    ZelkHalBusOPAMP,
    ZelkHalBusCOMP,
    ZelkHalBusVREF,
    ZelkHalBusRTCAPB,
    ZelkHalBusMAX = 100,
} ZelkHalBus;

// The peripheral's bit in its group's enable and reset registers (0: the id
// does nothing).
extern const uint32_t zelk_hal_bus[ZelkHalBusMAX];

// Clock on (read back), reset released. APB peripherals must be off and held
// in reset before; AHB ones are not checked.
void zelk_hal_bus_enable(ZelkHalBus bus);
// A reset pulse.
void zelk_hal_bus_reset(ZelkHalBus bus);
// Reset held, clock off. APB peripherals must be on and out of reset before.
void zelk_hal_bus_disable(ZelkHalBus bus);

// Every APB peripheral held in reset with its clock off / the reverse.
void zelk_hal_bus_init_early();
void zelk_hal_bus_deinit_early();
