// A small writer of MaxMind DB files (search tree, data section, metadata),
// enough to build test databases at test time: networks that do not overlap,
// each with one value written inline (no pointers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexora::test_support {

// One value of the data section.
struct MmdbValue {
  enum class Kind {
    Text,
    Double,
    Bytes,
    Uint16,
    Uint32,
    Map,
    Int32,
    Uint64,
    Array,
    Boolean,
    Float
  };

  Kind kind = Kind::Text;
  std::string text;   // Text and Bytes
  double number = 0;  // Double and Float
  std::uint64_t unsigned_value = 0;
  std::int32_t signed_value = 0;
  bool boolean = false;
  std::vector<std::string> keys;  // Map: the keys, beside items
  std::vector<MmdbValue> items;   // Map values or Array elements

  static MmdbValue str(std::string text);
  static MmdbValue bytes(std::string data);
  static MmdbValue u16(std::uint16_t v);
  static MmdbValue u32(std::uint32_t v);
  static MmdbValue u64(std::uint64_t v);
  static MmdbValue i32(std::int32_t v);
  static MmdbValue f64(double v);
  static MmdbValue boolean_value(bool v);
  static MmdbValue array(std::vector<MmdbValue> items);
  static MmdbValue map(std::vector<std::pair<std::string, MmdbValue>> entries);
};

class MmdbWriter {
 public:
  // ip_version 4 or 6; record_size 24, 28 or 32.
  explicit MmdbWriter(std::string database_type, int ip_version = 6, int record_size = 28);

  // network: an IPv4 or IPv6 address text; in an IPv6 tree an IPv4 network
  // goes to ::a.b.c.d (prefix + 96), where readers look IPv4 addresses up.
  void insert(std::string_view network, int prefix_length, MmdbValue value);

  std::string bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  struct Record {
    enum class Kind { Empty, Node, Data } kind = Kind::Empty;
    std::uint32_t index = 0;
  };

  std::string database_type_;
  int ip_version_;
  int record_size_;
  std::vector<std::pair<Record, Record>> nodes_;
  std::vector<MmdbValue> data_;
};

}  // namespace pexora::test_support
