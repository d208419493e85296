#pragma once

// Writes small MaxMind DB files for tests, so that no database has to be
// fetched or shipped: IPv4 networks mapped to records of texts, numbers and
// maps, in an IPv4 tree or in an IPv6 one with IPv4 under ::/96 as the
// published databases keep it. The layout is the documented one: the binary
// search tree with 24-bit records, sixteen zero bytes, the data section,
// then the metadata marker and the metadata map.

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::testserver::testutil {

struct MmdbValue {
  enum class Kind { kText, kUint16, kUint32, kUint64, kMap, kArray };
  Kind kind = Kind::kText;
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> keys;  // kMap
  std::vector<MmdbValue> values;  // kMap (beside keys), kArray

  static MmdbValue Text(std::string t) {
    MmdbValue v;
    v.text = std::move(t);
    return v;
  }
  static MmdbValue Number(Kind kind, uint64_t n) {
    MmdbValue v;
    v.kind = kind;
    v.number = n;
    return v;
  }
  static MmdbValue Map(std::vector<std::pair<std::string, MmdbValue>> entries) {
    MmdbValue v;
    v.kind = Kind::kMap;
    for (auto& [key, value] : entries) {
      v.keys.push_back(key);
      v.values.push_back(std::move(value));
    }
    return v;
  }
  static MmdbValue Array(std::vector<MmdbValue> items) {
    MmdbValue v;
    v.kind = Kind::kArray;
    v.values = std::move(items);
    return v;
  }
};

class MmdbWriter {
 public:
  MmdbWriter(std::string database_type, int ip_version)
      : type_(std::move(database_type)), ip_version_(ip_version) {
    nodes_.push_back({});
  }

  // network in host order; a more specific network may follow a wider one.
  void Insert(uint32_t network, int prefix_length, const MmdbValue& record) {
    const size_t data = data_.size();
    Encode(record, &data_);
    const int lead = ip_version_ == 6 ? 96 : 0;
    const int depth = lead + prefix_length;
    size_t node = 0;
    for (int bit = 0; bit < depth; ++bit) {
      const int side = bit < lead ? 0 : static_cast<int>((network >> (31 - (bit - lead))) & 1u);
      Record& r = nodes_[node].side[side];
      if (bit == depth - 1) {
        r = {Record::kData, data};
        break;
      }
      if (r.kind != Record::kNode) {
        // A wider network's record is pushed down to both halves.
        const Record wider = r;
        nodes_.push_back({{wider, wider}});
        nodes_[node].side[side] = {Record::kNode, nodes_.size() - 1};
      }
      node = nodes_[node].side[side].index;
    }
  }

  std::string Bytes() const {
    const uint64_t count = nodes_.size();
    std::string out;
    for (const Node& n : nodes_) {
      for (const Record& r : n.side) {
        const uint64_t value = r.kind == Record::kNode   ? r.index
                               : r.kind == Record::kData ? count + 16 + r.index
                                                         : count;
        out.push_back(static_cast<char>((value >> 16) & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
        out.push_back(static_cast<char>(value & 0xFF));
      }
    }
    out.append(16, '\0');
    out += data_;
    out += "\xAB\xCD\xEFMaxMind.com";
    using K = MmdbValue::Kind;
    Encode(MmdbValue::Map({
               {"binary_format_major_version", MmdbValue::Number(K::kUint16, 2)},
               {"binary_format_minor_version", MmdbValue::Number(K::kUint16, 0)},
               {"build_epoch", MmdbValue::Number(K::kUint64, 1700000000)},
               {"database_type", MmdbValue::Text(type_)},
               {"description", MmdbValue::Map({{"en", MmdbValue::Text("test database")}})},
               {"ip_version", MmdbValue::Number(K::kUint16, static_cast<uint64_t>(ip_version_))},
               {"languages", MmdbValue::Array({MmdbValue::Text("en")})},
               {"node_count", MmdbValue::Number(K::kUint32, count)},
               {"record_size", MmdbValue::Number(K::kUint16, 24)},
           }),
           &out);
    return out;
  }

  bool WriteTo(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = Bytes();
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
  }

 private:
  struct Record {
    enum Kind { kEmpty, kNode, kData };
    Kind kind = kEmpty;
    size_t index = 0;
  };
  struct Node {
    Record side[2];
  };

  // Control byte: the type in the top three bits (0 and a second byte for
  // the extended types), the size in the low five with 29..31 announcing one
  // to three more size bytes.
  static void Control(int type, size_t size, std::string* out) {
    std::string extra;
    uint8_t first = static_cast<uint8_t>(type <= 7 ? type << 5 : 0);
    if (size < 29) {
      first |= static_cast<uint8_t>(size);
    } else if (size < 29 + 256) {
      first |= 29;
      extra.push_back(static_cast<char>(size - 29));
    } else if (size < 285 + 65536) {
      first |= 30;
      const size_t s = size - 285;
      extra.push_back(static_cast<char>((s >> 8) & 0xFF));
      extra.push_back(static_cast<char>(s & 0xFF));
    } else {
      first |= 31;
      const size_t s = size - 65821;
      extra.push_back(static_cast<char>((s >> 16) & 0xFF));
      extra.push_back(static_cast<char>((s >> 8) & 0xFF));
      extra.push_back(static_cast<char>(s & 0xFF));
    }
    out->push_back(static_cast<char>(first));
    if (type > 7) out->push_back(static_cast<char>(type - 7));
    *out += extra;
  }

  static void Encode(const MmdbValue& v, std::string* out) {
    using K = MmdbValue::Kind;
    switch (v.kind) {
      case K::kText:
        Control(2, v.text.size(), out);
        *out += v.text;
        return;
      case K::kMap:
        Control(7, v.keys.size(), out);
        for (size_t i = 0; i < v.keys.size(); ++i) {
          Encode(MmdbValue::Text(v.keys[i]), out);
          Encode(v.values[i], out);
        }
        return;
      case K::kArray:
        Control(11, v.values.size(), out);
        for (const MmdbValue& item : v.values) Encode(item, out);
        return;
      case K::kUint16:
      case K::kUint32:
      case K::kUint64: {
        // Big-endian, without leading zero bytes.
        std::string bytes;
        for (uint64_t n = v.number; n != 0; n >>= 8)
          bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        Control(v.kind == K::kUint16 ? 5 : v.kind == K::kUint32 ? 6 : 9, bytes.size(), out);
        *out += bytes;
        return;
      }
    }
  }

  std::string type_;
  int ip_version_;
  std::vector<Node> nodes_;
  std::string data_;
};

}  // namespace ombrel::testserver::testutil
