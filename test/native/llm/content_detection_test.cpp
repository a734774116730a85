/*
 * Checks how content is classified from a declared mime type, from its leading bytes and from a
 * file name. The first tests cover the lookups on their own: mime names to media types and back,
 * mime types to extensions, and both to a content kind. The signature tests then match built byte
 * strings against the table of magic numbers, whose order matters because the first matching row
 * wins. The last two combine the sources, first on values in memory and then on files on disk,
 * where just a prefix of the file is read.
 */
#include "llm/content/content_detection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../temp_dir.hpp"
#include "llm/media/media_type.hpp"
#include "llm/media/mime_names.hpp"

namespace content_detection_test {

namespace {

using namespace std::string_view_literals;
using namespace vornek::llm;
using K = ContentKind;

// Views the characters in place without copying, so the text must outlive the span. An embedded
// NUL is kept, because the length comes from the view and not from a terminator.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Zero bytes of at least `size`, with each piece written at its offset.
std::string at(std::initializer_list<std::pair<std::size_t, std::string_view>> pieces,
               std::size_t size = 0) {
  // Starts with `size` zero bytes and grows as pieces need it, so `size` is a minimum: {4,
  // "ftypheic"} with no size gives 12 bytes, four zeros and the eight characters.
  std::string out(size, '\0');
  for (const auto& [offset, piece] : pieces) {
    // Growing comes before writing, because replace throws when its offset lies past the end of
    // the string. Pieces may therefore be given in any order and may leave gaps, which stay zero.
    if (out.size() < offset + piece.size()) out.resize(offset + piece.size(), '\0');
    out.replace(offset, piece.size(), piece);
  }
  return out;
}
// Writes the low `width` bytes of the value, least significant first: le(5, 4) gives 05 00 00 00,
// and le(0x1234, 2) gives 34 12. Higher bits that do not fit are dropped.
std::string le(std::uint32_t value, int width) {
  std::string out;
  // The shift binds tighter than the mask, so this takes byte i of the value. The width must stay
  // at 4 or less, since shifting a 32-bit value by 32 or more is undefined.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  return out;
}
// A zip of stored entries (local file headers only), each (name, data).
std::string zip(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  // Each header takes 30 bytes (4 + 14 + 8 + 4), so the first entry's name starts at byte 30. For
  // an entry called "mimetype", eight characters long, the data then starts at byte 38.
  std::string out;
  for (const auto& [name, data] : entries) {
    out += "PK\x03\x04";
    // Version, flags, method, time, date and checksum, left at zero. Method zero means stored,
    // which is why the data can follow as plain text; the checksum does not fit the data, so these
    // archives serve for sniffing and not for unpacking.
    out += std::string(14, '\0');
    // The compressed and the uncompressed size, which are equal for a stored entry. A matcher that
    // steps from entry to entry needs them to find the next header.
    out += le(static_cast<std::uint32_t>(data.size()), 4) +
           le(static_cast<std::uint32_t>(data.size()), 4);
    // The name length, then an extra field of length zero, so that the data follows the name
    // directly.
    out += le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2);
    out += name;
    out += data;
  }
  return out;
}
// The eight opening bytes shared by the fixtures for the older Office files. Those put a UTF-16
// stream name such as "Workbook" at byte 512 to tell them apart, while one later fixture has this
// opening and nothing else.
constexpr std::string_view kOle = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1";

TEST(MediaType, FromMimeAndBack) {
  struct Row {
    std::string_view input;
    MediaKind kind;
    std::string_view mime;  // mime_type() of the result
  };
  // Matching ignores ASCII case and folds aliases into one canonical name, so "audio/x-m4a" comes
  // back as "audio/mp4". It takes the whole text: a parameter or a leading blank makes the type
  // Other, which keeps the input in lower case. Bytes beyond ASCII are left as they are, as the
  // last row shows.
  const Row rows[] = {
      {"image/png", MediaKind::Png, "image/png"},
      {"IMAGE/PNG", MediaKind::Png, "image/png"},
      {"image/jpg", MediaKind::Jpeg, "image/jpeg"},
      {"image/x-bmp", MediaKind::Bmp, "image/bmp"},
      {"image/vnd.microsoft.icon", MediaKind::Ico, "image/x-icon"},
      {"audio/mp3", MediaKind::Mp3, "audio/mpeg"},
      {"audio/wave", MediaKind::Wav, "audio/wav"},
      {"Audio/X-WAV", MediaKind::Wav, "audio/wav"},
      {"audio/x-m4a", MediaKind::M4a, "audio/mp4"},
      {"audio/m4a", MediaKind::M4a, "audio/mp4"},
      {"audio/webm", MediaKind::WebmAudio, "audio/webm"},
      {"model/vnd.usdz+zip", MediaKind::Usdz, "model/vnd.usdz+zip"},
      {"application/x-ply", MediaKind::Ply, "application/x-ply"},
      {"Image/PNG; Charset=UTF-8", MediaKind::Other, "image/png; charset=utf-8"},
      {" image/png", MediaKind::Other, " image/png"},
      {"application/octet-stream", MediaKind::Other, "application/octet-stream"},
      {"", MediaKind::Other, ""},
      {"IMAGE/\xc3\x89", MediaKind::Other, "image/\xc3\x89"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    const MediaType got = MediaType::from_mime(row.input);
    EXPECT_EQ(got.kind(), row.kind);
    EXPECT_EQ(got.mime_type(), row.mime);
    EXPECT_EQ(got.to_mime_string(), row.mime);
  }
  // Every named type's canonical text leads back to it, except Fbx's generic binary type.
  for (std::size_t i = 0; i < static_cast<std::size_t>(MediaKind::Other); ++i) {
    // Counting up to Other relies on Other standing after the named kinds in the enum. A kind
    // added behind it would not be visited here.
    const auto kind = static_cast<MediaKind>(i);
    MediaType each = OtherMedia{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (each = MediaTag<static_cast<MediaKind>(I)>{}, 0) : 0), ...);
    }
    (std::make_index_sequence<static_cast<std::size_t>(MediaKind::Other)>());
    SCOPED_TRACE(std::string(each.mime_type()));
    EXPECT_EQ(MediaType::from_mime(each.mime_type()).kind(),
              kind == MediaKind::Fbx ? MediaKind::Other : kind);
  }
  EXPECT_EQ(MediaType(MediaTag<MediaKind::Fbx>{}).to_mime_string(), "application/octet-stream");
  // Built directly, an Other type keeps its text exactly, capitals included; the lower-casing
  // belongs to from_mime.
  EXPECT_EQ(MediaType(OtherMedia{"Text/X-Mine"}).to_mime_string(), "Text/X-Mine");
  EXPECT_EQ(MediaType(OtherMedia{""}).to_mime_string(), "");
}

TEST(MimeNames, ExtensionsFallbacksAndFileNames) {
  // The lookup ignores case but wants the exact name, so a parameter or a leading blank yields no
  // extension. A valid type that is not listed, such as "text/plain", yields none either, and so
  // does a missing type.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> extensions[] = {
      {"image/png", "png"},         {"IMAGE/PNG", "png"},         {"image/jpeg", "jpg"},
      {"Audio/X-WAV", "wav"},       {"audio/mp3", "mp3"},         {"application/zip", "zip"},
      {"application/json", "json"}, {"model/gltf-binary", "glb"}, {"audio/x-flac", std::nullopt},
      {"text/plain", std::nullopt}, {"audio/aac", std::nullopt},  {"image/png; q=1", std::nullopt},
      {" image/png", std::nullopt}, {"", std::nullopt},           {std::nullopt, std::nullopt},
  };
  for (const auto& [mime, extension] : extensions) {
    SCOPED_TRACE(std::string(mime.value_or("<none>")));
    EXPECT_EQ(mime_to_extension(mime), extension);
  }

  // The fallback replaces a missing type but not an empty one, which passes through as an empty
  // string.
  EXPECT_EQ(mime_or_octet_stream(std::nullopt), "application/octet-stream");
  EXPECT_EQ(mime_or_octet_stream("text/plain"), "text/plain");
  EXPECT_EQ(mime_or_octet_stream(""), "");

  struct NameRow {
    std::optional<std::string_view> name;
    std::string_view path;
    std::optional<std::string> expected;
  };
  // A given name wins even when it is empty. Otherwise the last real component of the path is
  // taken, so trailing slashes, doubled slashes and a final "." are passed over: "/tmp/a/." gives
  // "a". The root, an empty path, a lone "." and a final ".." name no file, and a component that
  // is not valid UTF-8 is refused.
  const NameRow names[] = {
      {"report.pdf", "/tmp/a/photo.jpg", "report.pdf"},
      {"", "/tmp/a/photo.jpg", ""},
      {std::nullopt, "/tmp/a/photo.jpg", "photo.jpg"},
      {std::nullopt, "photo.jpg", "photo.jpg"},
      {std::nullopt, "/tmp/a/", "a"},
      {std::nullopt, "/tmp/a/.", "a"},
      {std::nullopt, "/tmp/a//b", "b"},
      {std::nullopt, "/", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, ".", std::nullopt},
      {std::nullopt, "/tmp/..", std::nullopt},
      {std::nullopt, "/tmp/\xff.jpg", std::nullopt},
  };
  for (const auto& row : names) {
    SCOPED_TRACE(std::string(row.path));
    EXPECT_EQ(file_name_of_path(row.name, row.path), row.expected);
  }
}

TEST(ContentKindTables, ByMimeAndByExtension) {
  // For text, image, model and similar families the part before the slash is enough, even standing
  // alone, with exceptions inside text: HTML and markdown are documents, CSV is data, and the
  // remaining text rows count as code. Names under "application" must match in full, so a charset
  // parameter turns "application/json" from Data into Other.
  const std::pair<std::string_view, K> mimes[] = {
      {"text/plain", K::Code},
      {"text", K::Code},
      {"text/x-python", K::Code},
      {"TEXT/HTML", K::Document},
      {"text/markdown", K::Document},
      {"text/csv", K::Data},
      {"text/tab-separated-values", K::Data},
      {"font/woff2", K::Font},
      {"image", K::Image},
      {"image/anything", K::Image},
      {"audio/x-m4a", K::Audio},
      {"video/mp4", K::Video},
      {"model/whatever", K::ThreeDModel},
      {"application/pdf", K::Document},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", K::Document},
      {"application/vnd.ms-excel", K::Other},
      {"application/json", K::Data},
      {"application/json; charset=utf-8", K::Other},
      {"application/x-parquet", K::Data},
      {"application/x-zip-compressed", K::Archive},
      {"application/x-xz", K::Other},
      {"application/vnd.ms-pki.stl", K::Cad},
      {"application/x-dwg", K::Cad},
      {"application/vnd.ms-fontobject", K::Font},
      {"application/octet-stream", K::Other},
      {"application/x-ply", K::ThreeDModel},
      {"application/vnd.fbx-binary", K::ThreeDModel},
      {"application/x-tgif", K::Other},
      {"application", K::Other},
      {"chemical/x-pdb", K::Other},
      {"", K::Other},
  };
  for (const auto& [mime, kind] : mimes) {
    SCOPED_TRACE(std::string(mime));
    EXPECT_EQ(content_kind_from_mime(mime), kind);
  }

  // The extension is expected without its dot and as a single piece, in either case: "PNG" is an
  // image, while ".png" and "tar.gz" are unknown. Splitting a file name is left to the caller.
  const std::pair<std::string_view, K> extensions[] = {
      {"PNG", K::Image},   {"heic", K::Image},   {"wma", K::Audio},     {"m4v", K::Video},
      {"MD", K::Document}, {"htm", K::Document}, {"epub", K::Document}, {"blend", K::ThreeDModel},
      {"x_t", K::Cad},     {"sldasm", K::Cad},   {"tgz", K::Archive},   {"zst", K::Archive},
      {"woff2", K::Font},  {"svelte", K::Code},  {"ps1", K::Code},      {"feather", K::Data},
      {"jsonl", K::Data},  {"tar.gz", K::Other}, {"exe", K::Other},     {"", K::Other},
      {".png", K::Other},
  };
  for (const auto& [extension, kind] : extensions) {
    SCOPED_TRACE(std::string(extension));
    EXPECT_EQ(content_kind_from_extension(extension), kind);
  }
}

// One fixture per signature row, in table order: each must be recognised by its own row (the
// mime and extension), so a fixture that an earlier row takes shows an ordering fault.
TEST(ContentSignatures, EachRowRecognisesItsFixture) {
  // Pieces holding a NUL use the sv suffix, because a view made from a plain literal stops at the
  // first NUL. Some literals are split so that an escape does not swallow the next character: E
  // and 7 are hex digits, and "\000" would be one NUL instead of a NUL and two zeros. In the
  // fixture with "PE", the byte at 0x3c gives the header's offset, 0x80; the flags 22 bytes
  // further on, at 0x96, read 0x2000 in little-endian order, which marks a DLL.
  const std::string fixtures[] = {
      at({{0, "\0asm\x01\0\0\0"sv}}),
      at({{0,
           "\x7f"
           "ELF\x02\x01"}},
         64),
      at({{0, "MZ"}}, 64),
      at({{0, "MZ"}, {0x3c, "\x80"}, {0x80, "PE\0\0"sv}, {0x96, "\0\x20"sv}}, 0x100),
      at({{0, "\xca\xfe\xba\xbe\0\0\0\x34"sv}}),
      at({{0, "BC\xc0\xde"}}),
      at({{0, "\xcf\xfa\xed\xfe"}}),
      at({{0, "dex\n035\0"sv}}),
      at({{0, "dey\n039\0"sv}}),
      at({{0, "\x30\x82\x01\x0a"}}),
      at({{0, "\x64\x86\x03"}}, 20),
      at({{0, "-----BEGIN CERTIFICATE-----\n"}}),
      zip({{"mimetype", "application/epub+zip"}}),
      at({{60, "BOOKMOBI"}}, 80),
      at({{0, "\xff\xd8\xff\xe0"}}),
      at({{0, "\0\0\0\x0cjP  \r\n\x87\n"sv}}),
      at({{0, "\x89PNG\r\n\x1a\n"}}),
      at({{0, "GIF89a"}}),
      at({{0, "RIFF"}, {8, "WEBPVP8 "}}),
      at({{0, "II*\0\x10\0\0\0CR\x02\0"sv}}),
      at({{0, "MM\0*\0\0\0\x08"sv}}),
      at({{0, "BM"}}, 32),
      at({{0, "II\xbc\x01"}}),
      at({{0, "8BPS\0\x01"sv}}),
      at({{0, "\0\0\x01\0\x01\0"sv}}),
      at({{4, "ftypheic"}}),
      at({{4, "ftypavif"}}),
      at({{0, "\xff\x0a"}}),
      zip({{"mimetype", "image/openraster"}}),
      at({{0, "AT&TFORM"}, {12, "DJVU"}}),
      at({{4, "ftypisom"}}),
      at({{4, "ftypM4V "}}),
      at({{0, "\x1a\x45\xdf\xa3"}, {5, "\x42\x82\x88matroska"}}),
      at({{0, "\x1a\x45\xdf\xa3"}, {5, "\x42\x82\x84webm"}}),
      at({{4, "ftypqt  "}}),
      at({{0, "RIFF"}, {8, "AVI LIST"}}),
      at({{0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"}}),
      at({{0, "\0\0\x01\xba"sv}}),
      at({{0, "FLV\x01"}}),
      at({{0, "MThd"}}),
      at({{0, "ID3\x03"}}),
      at({{4, "ftypM4A "}}),
      at({{0, "OggS"}, {28, "OpusHead"}}),
      at({{0, "OggS"}, {28, "\x01vorbis"}}),
      at({{0, "fLaC"}}),
      at({{0, "RIFF"}, {8, "WAVEfmt "}}),
      at({{0, "#!AMR\n"}}),
      at({{0, "\xff\xf1\x50\x80"}}),
      at({{0, "FORM"}, {8, "AIFF"}}),
      at({{0, "DSD "}}),
      at({{0, "MAC "}}),
      at({{0, "wOFF"}}),
      at({{0, "wOF2"}}),
      at({{0, "\0\x01\0\0\0"sv}}),
      at({{0, "OTTO"}}),
      at({{0, kOle}, {512, "W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0"sv}}),
      zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}}),
      at({{0, kOle}, {512, "W\0o\0r\0k\0b\0o\0o\0k\0"sv}}),
      zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<x/>"}}),
      at({{0, kOle}, {512, "P\0o\0w\0e\0r\0P\0o\0i\0n\0t\0 \0D\0o\0c\0u\0m\0e\0n\0t\0"sv}}),
      zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p/>"}}),
      zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
      zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}),
      zip({{"mimetype", "application/vnd.oasis.opendocument.presentation"}}),
      zip({{"mimetype", "application/epub+zip"}}),  // taken by the earlier epub row, same texts
      zip({{"a.txt", "hello"}}),
      at({{0, "a.txt"},
          {257,
           "ustar\0"
           "00"sv}},
         512),
      at({{0, "PAR2\0PKT"sv}}),
      at({{0, "Rar!\x1a\x07\x01\0"sv}}),
      at({{0, "\x1f\x8b\x08\0"sv}}),
      at({{0, "BZh91AY&SY"}}),
      at({{0, "BZ3v1"}}),
      at({{0, "7z\xbc\xaf\x27\x1c"}}),
      at({{0,
           "\xfd"
           "7zXZ\0"sv}}),
      at({{0, "%PDF-1.7\n"}}),
      at({{0, "CWS\x0a"}}),
      at({{0, "{\\rtf1\\ansi"}}),
      at({{8, "\x01\0\x02\0"sv}, {34, "LP"}}, 64),
      at({{0, "%!PS-Adobe-3.0\n"}}),
      at({{0, "SQLite format 3\0"sv}}),
      at({{0, "NES\x1a"}}),
      at({{0, "Cr24"}}),
      at({{0, "MSCF"}}),
      at({{0, "!<arch>\ndebian-binary   "}}),
      at({{0, "!<arch>\nfoo.o/          "}}),
      at({{0, "\x1f\x9d\x90"}}),
      at({{0, "LZIP\x01"}}),
      at({{0, "\xed\xab\xee\xdb\x03"}}, 128),
      at({{128, "DICM"}}, 140),
      at({{0, "\x28\xb5\x2f\xfd"}}),
      at({{0, "\x04\x22\x4d\x18"}}),
      at({{0, kOle}}, 512),
      at({{0, "070701"}}),
      at({{0, "\n  <!DOCTYPE html><html>"}}),
      at({{0, "<?xml version=\"1.0\"?><a/>"}}),
      at({{0, "#!/bin/sh\necho hi\n"}}),
  };
  const auto table = content_signatures();
  // Pins the table size, so adding or removing a signature makes this fail until a fixture is
  // added or removed at the same position.
  ASSERT_EQ(table.size(), 96u);
  // Fatal, since the loop uses one index for both and would otherwise read past the shorter one.
  ASSERT_EQ(std::size(fixtures), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + std::string(table[i].extension));
    const ContentSignature* hit = match_content_signature(bytes_of(fixtures[i]));
    ASSERT_NE(hit, nullptr);
    // The texts are compared rather than the row's address, because the two epub rows share mime
    // and extension and the earlier one answers for both fixtures.
    EXPECT_EQ(hit->mime, table[i].mime);
    EXPECT_EQ(hit->extension, table[i].extension);
  }
}

TEST(ContentSignatures, TellingRowsNeedTheirWholeMagic) {
  // Cut-off inputs show how much a row needs: the wasm magic takes eight bytes and seven match
  // nothing, and "#!" needs at least one byte after it. PNG is content with its first four bytes.
  // Three of the four "PK" marks count as a zip; the one ending in 01 02 does not.
  const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
      {"\0asm\x01\0\0\0"sv, "application/wasm"},
      {"\0asm\x01\0\0"sv, std::nullopt},
      {"PK\x03\x04", "application/zip"},
      {"PK\x05\x06", "application/zip"},
      {"PK\x07\x08", "application/zip"},
      {"PK\x01\x02", std::nullopt},
      {"PK", std::nullopt},
      {"#!", std::nullopt},
      {"#!x", "text/x-shellscript"},
      {"\xff\xd8", std::nullopt},
      {"\x89PNG", "image/png"},
      {"hello", std::nullopt},
  };
  for (const auto& [input, mime] : rows) {
    // The inputs contain control and non-ASCII bytes, so they are printed in escaped form to keep
    // the failure output readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(input)));
    const ContentSignature* hit = match_content_signature(bytes_of(input));
    // A missing match becomes an empty optional, so that both outcomes go through one comparison
    // and a null pointer is not dereferenced.
    EXPECT_EQ(hit ? std::optional<std::string_view>(hit->mime) : std::nullopt, mime);
  }
}

TEST(DetectContentType, DeclaredThenBytesThenName) {
  // These strings are named because the rows below keep views of them; a temporary would be gone
  // before the loop reads it.
  const std::string plain_zip = zip({{"a.txt", "hello"}});
  const std::string exe = at({{0, "MZ"}}, 64);
  const std::string xls = at({{0, kOle}, {512, "W\0o\0r\0k\0b\0o\0o\0k\0"sv}});
  struct Row {
    const char* label;
    std::optional<std::string_view> bytes;
    std::optional<std::string_view> declared;
    std::optional<std::string_view> name;
    K kind;
    std::optional<std::string> mime;
  };
  // A declared type of a known kind settles the matter. Failing that, the first matching signature
  // is used if its mime type has a known kind, and then its mime is reported. Otherwise the name's
  // last extension gives the kind, while the mime stays the declared one or absent. The xls row
  // shows this: its signature's type classifies as Other, so ".xls" makes it a Document and the
  // matched mime is not passed on.
  const Row rows[] = {
      {"zip bytes win over an unclassified declaration; the name is not consulted", plain_zip,
       "application/octet-stream", "a.docx", K::Archive, "application/zip"},
      {"a known declaration wins over bytes", plain_zip, "text/plain", "a.zip", K::Code,
       "text/plain"},
      {"the declaration is copied as given", std::nullopt, "Image/PNG", std::nullopt, K::Image,
       "Image/PNG"},
      {"a first match of kind other ends the byte test", exe, std::nullopt, "setup.exe", K::Other,
       std::nullopt},
      {"an unclassified first match falls to the name", xls, std::nullopt, "book.xls", K::Document,
       std::nullopt},
      {"the name keeps the declared mime", std::nullopt, "application/octet-stream", "x.png",
       K::Image, "application/octet-stream"},
      {"empty bytes fall to the name", ""sv, std::nullopt, "notes.MD", K::Document, std::nullopt},
      {"only the last extension counts", std::nullopt, std::nullopt, "dir/a.tar.gz", K::Archive,
       std::nullopt},
      {"a trailing slash is not a component", std::nullopt, std::nullopt, "/tmp/x.pdf/",
       K::Document, std::nullopt},
      {"a leading dot is no extension", std::nullopt, std::nullopt, "/home/u/.py", K::Other,
       std::nullopt},
      {"two dots", std::nullopt, std::nullopt, "..", K::Other, std::nullopt},
      {"a final dot gives an empty extension", std::nullopt, std::nullopt, "a.", K::Other,
       std::nullopt},
      {"an extension that is not UTF-8", std::nullopt, std::nullopt, "a.\xff", K::Other,
       std::nullopt},
      {"unknown bytes and type", "hello"sv, "foo/bar", std::nullopt, K::Other, "foo/bar"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, K::Other, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<std::span<const std::uint8_t>> bytes;
    // Keeps missing bytes apart from empty ones, so that the empty row really passes a span of
    // length zero.
    if (row.bytes) bytes = bytes_of(*row.bytes);
    const DetectedContent got = detect_content_type(bytes, row.declared, row.name);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.mime, row.mime);
  }
}

TEST(DetectContentType, FilesAreJudgedByTheirFirst8192Bytes) {
  const vornek::testing::TempDir dir("vornek-detect");
  // A word-processing zip whose "word/" entry starts past the sniffed prefix: the whole bytes
  // say docx, the file's first 8192 bytes only say zip.
  const std::string long_docx = zip({{"[Content_Types].xml", std::string(kContentSniffBytes, 'x')},
                                     {"word/document.xml", "<w/>"}});
  // Proves that the fixture is a docx when seen whole, so that the Archive result below comes from
  // the cut. With a prefix of 8192 bytes, the second header starts at 30 + 19 + 8192 = 8241 and
  // its name at 8271, both past the prefix.
  ASSERT_EQ(detect_content_type(bytes_of(long_docx), std::nullopt, std::nullopt).kind, K::Document);
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: the file is not created
    K kind;
    std::optional<std::string> mime;
  };
  // A file that is empty, missing or of an unclassified type is judged by its name, without an
  // error and without a mime type. In "data.bin" the signature sits at the front, so the file's
  // length of 9000 bytes does not matter.
  const Row rows[] = {
      {"long.docx", long_docx, K::Archive, "application/zip"},
      {"data.bin", at({{0, "\x89PNG\r\n\x1a\n"}}, 9000), K::Image, "image/png"},
      {"empty.png", "", K::Image, std::nullopt},
      {"setup.MD", at({{0, "MZ"}}, 64), K::Document, std::nullopt},
      {"missing.csv", std::nullopt, K::Data, std::nullopt},
      {"plain", "just text", K::Other, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir.file(row.name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the detection reads it. Binary mode keeps the line breaks inside the PNG signature
    // from being translated on platforms that do so.
    if (row.content) std::ofstream(path, std::ios::binary) << *row.content;
    const DetectedContent got = detect_file_content_type(path.string());
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.mime, row.mime);
  }
}

}  // namespace

}  // namespace content_detection_test
