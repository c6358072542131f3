/*
 * Builds a MaxMind DB file in memory from networks and the values they map to. Each insert walks
 * the address bits through a binary tree, adding nodes as needed, and leaves at the last bit a
 * record that refers to the stored value. Serializing then encodes the values first, because the
 * tree's records need their offsets, and puts out the tree, a separator, the values, a marker and
 * the metadata, in that order. Values and metadata share one recursive encoder. Bad arguments and
 * overlapping networks throw, and serializing changes nothing, so more networks may be inserted
 * afterwards.
 */
#include "support/mmdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pexora::test_support {
namespace {

using Kind = MmdbValue::Kind;

// Type numbers of the format; 8 and above are written as extended types.
int type_number(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return 2;
    case Kind::Double:
      return 3;
    case Kind::Bytes:
      return 4;
    case Kind::Uint16:
      return 5;
    case Kind::Uint32:
      return 6;
    case Kind::Map:
      return 7;
    case Kind::Int32:
      return 8;
    case Kind::Uint64:
      return 9;
    case Kind::Array:
      return 11;
    case Kind::Boolean:
      return 14;
    case Kind::Float:
      return 15;
  }
  return 0;
}

// The first byte holds the type in its top three bits and the size in the low five. A text of 3
// bytes gives 2 << 5 | 3 = 0x43. Sizes from 29 on put 29, 30 or 31 there and the remainder in one,
// two or three further bytes: a text of 300 bytes gives 0x5E, then 300 - 285 = 15 as 00 0F. The
// longest form reaches 16,843,036.
void put_control(std::string& out, int type, std::size_t size) {
  std::uint8_t first = type <= 7 ? static_cast<std::uint8_t>(type << 5) : 0;
  std::string size_bytes;
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    first |= 29;
    size_bytes.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    first |= 30;
    const std::size_t s = size - 285;
    size_bytes.push_back(static_cast<char>(s >> 8));
    size_bytes.push_back(static_cast<char>(s));
  } else {
    first |= 31;
    const std::size_t s = size - 65821;
    size_bytes.push_back(static_cast<char>(s >> 16));
    size_bytes.push_back(static_cast<char>(s >> 8));
    size_bytes.push_back(static_cast<char>(s));
  }
  out.push_back(static_cast<char>(first));
  // An extended type leaves the top three bits zero and follows as its own byte, less 7, ahead of
  // the size bytes; a reader relies on that order. Boolean true becomes 01 07.
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += size_bytes;
}

// Keeps the low width bytes of v; width is at most 8, so the shift stays below 64.
std::string big_endian(std::uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The fewest bytes that hold v (none for 0).
std::string minimal_unsigned(std::uint64_t v) {
  // 300 needs two bytes, 01 2C. For 0 the loop does not run and the payload is empty, so the
  // control byte's size of 0 alone says the value.
  std::size_t width = 0;
  for (std::uint64_t t = v; t != 0; t >>= 8) ++width;
  return big_endian(v, width);
}

// Appends v depth first, containers before their contents. Repeated values are written out again
// each time; no pointers are used.
void encode(const MmdbValue& v, std::string& out) {
  const int type = type_number(v.kind);
  switch (v.kind) {
    case Kind::Text:
    case Kind::Bytes:
      put_control(out, type, v.text.size());
      out += v.text;
      return;
    case Kind::Double:
      put_control(out, type, 8);
      out += big_endian(std::bit_cast<std::uint64_t>(v.number), 8);
      return;
    case Kind::Float:
      put_control(out, type, 4);
      // Narrowed to float first, since bit_cast needs a source and a target of the same size.
      out += big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(v.number)), 4);
      return;
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: {
      const std::string payload = minimal_unsigned(v.unsigned_value);
      put_control(out, type, payload.size());
      out += payload;
      return;
    }
    case Kind::Int32:
      put_control(out, type, 4);
      // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF.
      out += big_endian(static_cast<std::uint32_t>(v.signed_value), 4);
      return;
    case Kind::Boolean:
      // The size field itself carries the truth value; no payload follows.
      put_control(out, type, v.boolean ? 1 : 0);
      return;
    case Kind::Array:
      // For arrays and maps the size counts elements or pairs, not bytes.
      put_control(out, type, v.items.size());
      for (const MmdbValue& item : v.items) encode(item, out);
      return;
    case Kind::Map:
      put_control(out, type, v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // Keys are written as ordinary text values, each directly before its value; keys and items
        // run in parallel.
        encode(MmdbValue::str(v.keys[i]), out);
        encode(v.items[i], out);
      }
      return;
  }
}

// The address's bits, most significant first, for a tree of ip_version.
std::vector<bool> address_bits(std::string_view network, int ip_version, int& prefix) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(network);
  std::array<std::uint8_t, 16> raw{};
  std::size_t bytes = 0;
  if (::inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
    bytes = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    if (ip_version == 4) throw std::invalid_argument("IPv6 network in an IPv4 tree");
    bytes = 16;
  } else {
    throw std::invalid_argument("not an address: " + text);
  }
  std::vector<bool> bits;
  if (bytes == 4 && ip_version == 6) {
    bits.assign(96, false);
    prefix += 96;
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    for (int b = 7; b >= 0; --b) bits.push_back(((raw[i] >> b) & 1) != 0);
  }
  return bits;
}

}  // namespace

MmdbValue MmdbValue::str(std::string text) {
  MmdbValue v;
  v.kind = Kind::Text;
  v.text = std::move(text);
  return v;
}
MmdbValue MmdbValue::bytes(std::string data) {
  MmdbValue v;
  v.kind = Kind::Bytes;
  v.text = std::move(data);
  return v;
}
MmdbValue MmdbValue::u16(std::uint16_t n) {
  MmdbValue v;
  v.kind = Kind::Uint16;
  v.unsigned_value = n;
  return v;
}
MmdbValue MmdbValue::u32(std::uint32_t n) {
  MmdbValue v;
  v.kind = Kind::Uint32;
  v.unsigned_value = n;
  return v;
}
MmdbValue MmdbValue::u64(std::uint64_t n) {
  MmdbValue v;
  v.kind = Kind::Uint64;
  v.unsigned_value = n;
  return v;
}
MmdbValue MmdbValue::i32(std::int32_t n) {
  MmdbValue v;
  v.kind = Kind::Int32;
  v.signed_value = n;
  return v;
}
MmdbValue MmdbValue::f64(double n) {
  MmdbValue v;
  v.kind = Kind::Double;
  v.number = n;
  return v;
}
MmdbValue MmdbValue::boolean_value(bool b) {
  MmdbValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
MmdbValue MmdbValue::array(std::vector<MmdbValue> items) {
  MmdbValue v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}
// Entries keep the order given, and a repeated key is kept twice.
MmdbValue MmdbValue::map(std::vector<std::pair<std::string, MmdbValue>> entries) {
  MmdbValue v;
  v.kind = Kind::Map;
  for (auto& [key, value] : entries) {
    v.keys.push_back(std::move(key));
    v.items.push_back(std::move(value));
  }
  return v;
}

MmdbWriter::MmdbWriter(std::string database_type, int ip_version, int record_size)
    : database_type_(std::move(database_type)), ip_version_(ip_version), record_size_(record_size) {
  if (ip_version != 4 && ip_version != 6) throw std::invalid_argument("ip_version");
  if (record_size != 24 && record_size != 28 && record_size != 32) {
    throw std::invalid_argument("record_size");
  }
  nodes_.emplace_back();  // the root
}

void MmdbWriter::insert(std::string_view network, int prefix_length, MmdbValue value) {
  const std::vector<bool> bits = address_bits(network, ip_version_, prefix_length);
  // Checked after address_bits has adjusted the prefix: /0 is refused in an IPv4 tree, while an
  // IPv4 /0 in an IPv6 tree arrives here as 96 and passes.
  if (prefix_length < 1 || static_cast<std::size_t>(prefix_length) > bits.size()) {
    throw std::invalid_argument("prefix length");
  }
  std::uint32_t node = 0;
  for (int depth = 0; depth < prefix_length; ++depth) {
    Record& record = bits[depth] ? nodes_[node].second : nodes_[node].first;
    if (record.kind == Record::Kind::Data) throw std::invalid_argument("overlapping networks");
    if (depth == prefix_length - 1) {
      if (record.kind != Record::Kind::Empty) throw std::invalid_argument("overlapping networks");
      record = {Record::Kind::Data, static_cast<std::uint32_t>(data_.size())};
      data_.push_back(std::move(value));
      return;
    }
    if (record.kind == Record::Kind::Empty) {
      record = {Record::Kind::Node, static_cast<std::uint32_t>(nodes_.size())};
      nodes_.emplace_back();  // may move nodes_: record is not used after this
    }
    // Looked up afresh by index, as the reference may dangle once nodes_ has grown.
    node = (bits[depth] ? nodes_[node].second : nodes_[node].first).index;
  }
}

std::string MmdbWriter::bytes() const {
  std::string data_section;
  std::vector<std::uint32_t> offsets;
  for (const MmdbValue& v : data_) {
    // Taken before encoding, so each offset is where its value starts, counted from the start of
    // the data section.
    offsets.push_back(static_cast<std::uint32_t>(data_section.size()));
    encode(v, data_section);
  }

  const auto node_count = static_cast<std::uint32_t>(nodes_.size());
  // One number tells three cases apart: below node_count it is the next node, equal to it nothing
  // was found, above it data. The data form includes the 16 separator bytes, so with 3 nodes a
  // value at offset 5 is written as 3 + 16 + 5 = 24.
  auto record_value = [&](const Record& r) -> std::uint32_t {
    switch (r.kind) {
      case Record::Kind::Empty:
        return node_count;
      case Record::Kind::Node:
        return r.index;
      case Record::Kind::Data:
        return node_count + 16 + offsets[r.index];
    }
    return node_count;
  };

  std::string out;
  for (const auto& [left_record, right_record] : nodes_) {
    const std::uint32_t left = record_value(left_record);
    const std::uint32_t right = record_value(right_record);
    if (record_size_ == 24) {
      out += big_endian(left, 3);
      out += big_endian(right, 3);
    } else if (record_size_ == 28) {
      out += big_endian(left & 0xFFFFFF, 3);
      // The middle byte holds the top four bits of both records, left in the high half. Left
      // 0x1234567 and right 0x2ABCDEF give 23 45 67 12 AB CD EF.
      out.push_back(static_cast<char>(((left >> 24) & 0x0F) << 4 | ((right >> 24) & 0x0F)));
      out += big_endian(right & 0xFFFFFF, 3);
    } else {
      out += big_endian(left, 4);
      out += big_endian(right, 4);
    }
  }
  // These zero bytes separate tree and data; their number must agree with the 16 added in
  // record_value.
  out.append(16, '\0');
  out += data_section;
  // Readers search for this marker to find the metadata after it. The M is no hexadecimal digit,
  // so the last escape ends before it.
  out += std::string("\xAB\xCD\xEFMaxMind.com");
  // A reader needs node_count and record_size to work out where the tree ends, so both come from
  // the values used to write it.
  encode(MmdbValue::map({
             {"binary_format_major_version", MmdbValue::u16(2)},
             {"binary_format_minor_version", MmdbValue::u16(0)},
             {"build_epoch", MmdbValue::u64(1'700'000'000)},
             {"database_type", MmdbValue::str(database_type_)},
             {"description", MmdbValue::map({{"en", MmdbValue::str("test database")}})},
             {"ip_version", MmdbValue::u16(static_cast<std::uint16_t>(ip_version_))},
             {"languages", MmdbValue::array({MmdbValue::str("en")})},
             {"node_count", MmdbValue::u32(node_count)},
             {"record_size", MmdbValue::u16(static_cast<std::uint16_t>(record_size_))},
         }),
         out);
  return out;
}

void MmdbWriter::write(const std::filesystem::path& path) const {
  const std::string content = bytes();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream in a failed state through the write, so this one check covers
  // both.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace pexora::test_support
