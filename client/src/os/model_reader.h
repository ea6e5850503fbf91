// Reading the JSON files of the simulated machine (the model, the registry state file):
// typed fields with bounds, and errors that name the field. Internal to libPVOS.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/model_registers.h"
#include "os/registry.h"

namespace pwr::os::model {

using Json = nlohmann::json;

// A field that cannot be used: its path in the document ("cpu.processors[3].apicId")
// and what is wrong with it.
class FieldError : public std::runtime_error {
  public:
    FieldError(const std::string& field, const std::string& problem)
        : std::runtime_error(field + ": " + problem) {}
};

// Reads a whole regular file of at most maxBytes into text. False with a reason otherwise;
// anything that is not a regular file (a named pipe, a device) is refused without waiting.
bool readTextFile(const std::string& path, std::size_t maxBytes, std::string& text, std::string& reason);

// Parses JSON text whose arrays and objects nest at most maxDepth deep. Throws
// FieldError with the field "(document)" when the text is not such JSON.
Json parseDocument(const std::string& text, int maxDepth);

std::string fieldPath(const std::string& parent, const std::string& key);
std::string indexPath(const std::string& parent, std::size_t index);

// An object; every key must be one of the allowed ones.
void expectObject(const Json& value, const std::string& path, std::initializer_list<const char*> allowed);
const Json& requiredMember(const Json& object, const std::string& path, const char* key);
const Json* optionalMember(const Json& object, const char* key);
void expectArray(const Json& value, const std::string& path, std::size_t maxSize);

// An unsigned number given as a JSON integer or as text ("0x1b", "27").
uint64_t readUnsigned(const Json& value, const std::string& path, uint64_t maximum);
int64_t readSigned(const Json& value, const std::string& path, int64_t minimum, int64_t maximum);
std::string readString(const Json& value, const std::string& path, std::size_t maxLength);
// The text of the model (UTF-8, as JSON holds it) as UTF-16.
std::u16string utf16(const std::string& text);

// Bytes written as hexadecimal pairs, blanks allowed between them, in one text or in an
// array of texts that are joined.
std::vector<uint8_t> readHexBytes(const Json& value, const std::string& path, std::size_t maxBytes);
std::string hexText(const std::vector<uint8_t>& bytes);

// {"dword": n}, {"binary": "hex bytes"} or {"string": "text"}, with the sizes below.
inline constexpr std::size_t kMaxRegistryBinaryBytes = 1u << 20;
inline constexpr std::size_t kMaxRegistryStringBytes = 32767;
RegistryValue readRegistryValue(const Json& value, const std::string& path);
Json registryValueJson(const RegistryValue& value);

// Whether the bytes are well-formed UTF-8 text (what a JSON text may hold).
bool isUtf8(const std::string& text);

// Bytes that need not be text (a path on Linux): a JSON text when they are UTF-8, else
// {"bytes": "hex bytes"}. readByteText reads either form back to the same bytes.
Json byteTextJson(const std::string& bytes);
std::string readByteText(const Json& value, const std::string& path, std::size_t maxBytes);

// ASCII lower case, for names that compare without regard to case.
std::string foldCase(const std::string& text);

// The register sections of a model ("msrs", "mmio", "ipc", "configdb", "mailbox",
// "pchMailbox", "telem"), the samples of one telemetry aggregator, and the check that no
// budget of counters adds up to more than the TSC frequency in any instance.
void readRegisterSections(const Json& doc, const RegisterInstances& instances, ModelRegisters& out);
// The `registers` of a PCI function: configuration dwords by offset ("0x328"), each a register
// of the `mmio` kind or a `selectedBy` choice.
std::map<uint32_t, ModelPciRegister> readPciRegisters(const Json& registers, const std::string& path,
                                                      const RegisterInstances& instances);
void readAggregatorSamples(const Json& samples, const std::string& path, uint32_t guid, uint16_t endpointId,
                           const RegisterInstances& instances, ModelRegisters& out);
void checkRegisterBudgets(const ModelRegisters& registers, const RegisterInstances& instances, uint64_t tscHz);

}  // namespace pwr::os::model
