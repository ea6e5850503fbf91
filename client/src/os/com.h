// The component runtime's per-thread initialisation: a thread initialises it before it
// uses a component and uninitialises it once for every successful initialisation. Only
// the multithreaded model is offered; every thread that asks for it joins the same one.
#pragma once
#include <cstdint>

namespace pwr::os {

using HResult = int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;  // already initialised on this thread
inline constexpr HResult kNotInitialized = static_cast<HResult>(0x800401F0);
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);
// No server of the component is installed.
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);

inline bool succeeded(HResult result) { return result >= 0; }

// kSOk for the thread's first initialisation, kSFalse for a nested one; kChangedMode when
// the apartment model asked for is not the multithreaded one.
HResult coInitializeEx(bool multithreaded);
// Undoes one initialisation of the calling thread; nothing when there is none.
void coUninitialize();
// Whether the calling thread has the runtime initialised.
bool isComInitialized();

}  // namespace pwr::os
