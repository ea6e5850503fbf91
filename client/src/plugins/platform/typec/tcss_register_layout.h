// The register layout of the Type-C subsystem's configuration and status registers: the kinds
// of register, the fields of each kind, the command tables that name the values of the
// command registers, and the names of the GPIO pad settings.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Register kinds, by the first of these texts that the register name contains.
enum TcssRegisterKind : int {
    kIomFwInfo = 0,
    kImrIomStatus = 1,
    kImrFlkStatus = 2,
    kImrMgStatus = 3,
    kIomTypecStatus = 4,
    kInterruptB11 = 5,
    kDevEnable = 6,
    kIomPortStatus = 7,
    kErrorCodes = 8,
    kPchReqFifoLastEntry = 9,
    kIomFwCurrentTask = 10,
    kIomPmStatus = 11,
    kUnknownRegister = 12,
};

enum TcssFirmwareField : int {
    kFwVersion = 0,
    kEnggVersion = 1,
    kPltVersion = 2,
    kMinorVersion = 3,
    kMajorVersion = 4,
    kValid = 5,
    kDone = 6,
    kResetSeq = 7,
    kGpioRxState = 8,
    kPadMode = 9,
    kPadResetConfig = 10,
    kErrorCode = 11,
    kPmState = 12,
    kUnknownFirmwareField = 13,
};

inline constexpr int kPortFieldCount = 9;     // PORTSTATUS ... AUXORI; 9 is none of them
inline constexpr int kCommandFieldCount = 8;  // Group ... Stage; 8 is none of them

int classifyRegister(const std::string& name);
int classifyFirmwareField(const std::string& text);
int classifyPortField(const std::string& text);
int classifyCommandField(const std::string& text);

// (raw >> (startBit mod 32)) & mask.
inline uint32_t extractField(uint32_t raw, uint32_t startBit, uint32_t mask) {
    return (raw >> (startBit % 32)) & mask;
}

// The pad settings' names; a value past the table is "Unknown".
const std::string& padModeName(uint32_t value);
const std::string& padResetName(uint32_t value);

// A register of a message: its kind and the message tag of its operation.
struct RegisterTag {
    int kind = kUnknownRegister;
    std::string tag;
};

struct CommandModeType {
    std::string name;
    std::map<uint32_t, std::string> data;
};

struct CommandOpcode {
    std::string name;
    std::map<uint32_t, std::string> params;
    std::map<uint32_t, std::unique_ptr<CommandModeType>> modeTypes;
};

struct CommandGroup {
    std::string name;
    std::map<uint32_t, std::unique_ptr<CommandOpcode>> opcodes;
};

// A decoded command register: Group, Opcode, Params, Mode Type, Data, USB3 Port, USB2 Port,
// Stage, each "N/A" until decoded.
struct CommandFields {
    std::string texts[kCommandFieldCount] = {"N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A"};
};
