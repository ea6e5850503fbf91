// The management instrumentation's query of the signed Plug and Play drivers: the device
// id and the device class of every one. The machine model's "signedDrivers" section
// answers it (at most 4096 entries, in the order the query returns them):
//
//   "signedDrivers": [{"deviceId": "PCI\\VEN_1AB2&DEV_9A13\\3&11583659&0&68", "deviceClass": "USB"},
//                     {"deviceId": "ROOT\\LEGACY", "deviceClass": null}]
//
// A class of null is the query's empty value. Without a model, or without that section,
// the instrumentation's locator is not installed (0x80040154).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "os/com.h"

namespace pwr::os {

struct SignedDriver {
    std::u16string deviceId;
    std::optional<std::u16string> deviceClass;  // none: the query's null value
};

// Every signed driver, in the query's order. The calling thread must have the component
// runtime initialised (kNotInitialized otherwise).
HResult querySignedDrivers(std::vector<SignedDriver>& drivers);

}  // namespace pwr::os
