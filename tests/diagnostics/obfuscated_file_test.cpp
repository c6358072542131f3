// The obfuscated form of a diagnostic archive and its reader's edge cases.
#include "diagnostics/obfuscated_file.h"

#include <gtest/gtest.h>

#include <string>

#include "px/utils/base64.h"

namespace pexora::diagnostics {
namespace {

TEST(ObfuscatedFileTest, RoundTripAndTheReadersEdgeCases) {
  // The explicit length keeps the zero byte near the end: 4 signature bytes, 12 of text and 2
  // binary ones make 18.
  const std::string zip = std::string("PK\x03\x04 some bytes \x00\xff", 18);
  const std::string file = obfuscate_archive(zip, "pw");
  EXPECT_TRUE(file.starts_with("PEXORANE-OBF-V1\n"));
  EXPECT_EQ(deobfuscate_archive(file, "pw"), zip);
  // A one-byte password XORs every byte with that byte.
  const std::string one = obfuscate_archive("AB", "!");
  // The header line takes 16 characters, newline included, so the base64 body starts at offset 16.
  EXPECT_EQ(px::base64_decode(one.substr(16)), std::string({'A' ^ '!', 'B' ^ '!'}));

  const std::string body = file.substr(16);
  // The reader takes a second header name for the same body, and skips a header that is repeated.
  EXPECT_EQ(deobfuscate_archive("PEXORANE-ENC-V1\n" + body, "pw"), zip);
  EXPECT_EQ(deobfuscate_archive("PEXORANE-OBF-V1\nPEXORANE-OBF-V1\n" + body, "pw"), zip);
  EXPECT_EQ(deobfuscate_archive("PEXORANE-OBF-V1\n", "pw"), "");
  // The newline belongs to the header, and version and letter case must match exactly.
  for (std::string bad :
       {std::string("PEXORANE-OBF-V1"), "PEXORANE-OBF-V2\n" + body, "pexorane-obf-v1\n" + body}) {
    EXPECT_EQ(deobfuscate_archive(bad, "pw").error(), "Invalid obfuscated file format") << bad;
  }
  // The body is decoded strictly: even one trailing newline is an error.
  EXPECT_TRUE(
      deobfuscate_archive(file + "\n", "pw").error().starts_with("Failed to decode base64: "));
}

}  // namespace
}  // namespace pexora::diagnostics
