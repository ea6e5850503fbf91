// Readers of what the collection driver hands back: the name-to-ID table, the list of
// telemetry aggregators and the driver-message records of continuous data. Every read is
// bounded by the bytes received; what lies beyond them, or beyond what the caller asked
// for, is refused with a warning.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "framework/plugin_environment.h"

namespace pwr {
class PVBuffer;
}

// The name table reply: u16 count C, u16 not read, then C records {u16 ID, u16 kind, u16 L,
// L bytes of NUL-terminated name}. Each collector record (kind 2) enters the table (a later
// record of the same name replaces the ID). 0 when every record was read; -1 at a record of
// another kind or one that runs past the reply (the records before it stay).
int parseNameIdReply(const uint8_t* reply, std::size_t size, std::map<std::string, uint16_t>& collectors);

// The aggregator list: u32 count, then 22-byte records. The number of records to read: the
// count, at most the records that the buffer holds (a larger count is warned about).
uint32_t countAggregatorRecords(const uint8_t* list, std::size_t size);
// Record i of the list (the caller keeps i below countAggregatorRecords).
_pv_aggregator_info aggregatorRecord(const uint8_t* list, uint32_t index);

// Hands every whole wire-form record of the data to the buffer, in order, each under its
// own CPU index. Returns the bytes of an incomplete record at the end (0 when none).
std::size_t splitDriverMessages(const uint8_t* data, std::size_t size, pwr::PVBuffer& buffer);
