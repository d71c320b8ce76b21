#pragma once
// The list of figure records, kept under "nodlets" in the standard preferences as the UTF-8 bytes of a
// compact JSON array. Nothing is cached: every call reads the preferences afresh. Used on the main thread
// (and by the command line); save() and remove() are read-modify-write sequences.
//
// Pending orders' tokens live in the keyring (PaidOrder::store()); the store reads them back on load,
// and deletes the keyring item of an order once no stored record carries it any more.
#include "state/NodletRecord.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace nodlet::NodletStore {

/// The stored records in stored order, never empty. A record that can't be read is set aside (logged):
/// the others are written back without it, and it is kept, as an array of such records, under
/// "nodlets.unreadable" (or "-2", "-3", ... when earlier copies are there), with its pending order's
/// token moved into the keyring as a live record's is. A value no JSON reader takes (NaN, Infinity, a
/// number beyond the 64-bit range) reads as null. A list that is no JSON array at all is kept aside as
/// it was. When no readable record is left, or the list is missing or empty, one record is built from
/// the earlier single-figure keys ("modelPath", "windowOrigin", "windowHeight", "modelYaw"), stored and
/// returned.
std::vector<NodletRecord> all();
/// Replaces the stored record with the same id in place, or appends the record; then writes the list.
void save(const NodletRecord& record);
/// Drops every stored record with this id and writes the list, also when it ends up empty.
void remove(const Uuid& id);

/// The stored bytes of a list, each pending order's token placed in the keyring; none when a record
/// cannot be encoded (a number that is not finite), in which case the keyring is not touched either.
std::optional<std::vector<std::uint8_t>> encode(const std::vector<NodletRecord>& records);
/// The records in stored bytes, pending orders' tokens read back from the keyring; none when the bytes
/// are no JSON array or any record in it cannot be read.
std::optional<std::vector<NodletRecord>> decode(const std::vector<std::uint8_t>& bytes);

} // namespace nodlet::NodletStore
