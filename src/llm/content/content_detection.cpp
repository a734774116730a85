// Content-kind detection and the file signatures it tests. Each signature recognises its format
// by that format's published magic number or header; the order of the table is binding, since
// the first match decides.

#include "llm/content/content_detection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "llm/media/mime_names.hpp"

namespace vornek::llm {

namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const std::uint8_t>;

// Whether `bytes` hold `magic` at `offset`. Magic texts may hold NUL bytes: write them with sv.
bool has_at(Bytes bytes, std::size_t offset, std::string_view magic) {
  // The offset is checked first so that the subtraction cannot wrap. With 10 bytes, offset 8 and a
  // magic of 4, 10 - 8 = 2 is less than 4 and the answer is false. Short input is thus a plain
  // mismatch, and callers need no length check of their own.
  if (bytes.size() < offset || bytes.size() - offset < magic.size()) return false;
  // The cast matters where char is signed: '\xff' would be -1 there and never equal the byte 255.
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (bytes[offset + i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}
bool starts(Bytes bytes, std::string_view magic) {
  return has_at(bytes, 0, magic);
}
bool contains(Bytes bytes, std::string_view needle) {
  // The view is built with an explicit length, so NUL bytes in the data do not end the search.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(needle) != std::string_view::npos;
}
// Reads without a bounds check: the caller must make sure that offset + 4 bytes exist. The bytes
// 00 01 00 00 give 256.
std::uint32_t le32(Bytes bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}
// Same precondition as le32, for two bytes. They are promoted to int before the shift, so no bits
// are lost: 0b 02 gives 0x020b.
std::uint16_t le16(Bytes bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// --- executables and binaries

// A PE image: "MZ", then "PE\0\0" where the DOS header's e_lfanew points; its COFF
// characteristics say whether it is a DLL.
std::optional<bool> pe_is_dll(Bytes b) {
  // The DOS header is 0x40 bytes long, which keeps the four-byte read at 0x3C inside the data.
  if (!starts(b, "MZ") || b.size() < 0x40) return std::nullopt;
  const std::uint32_t pe = le32(b, 0x3C);
  // The 24 bytes are the 4-byte signature and the 20-byte COFF header. Testing pe against the size
  // first keeps the subtraction from wrapping when the offset points past the end, as it may when
  // only a prefix was read.
  if (pe > b.size() || b.size() - pe < 24 || !has_at(b, pe, "PE\0\0"sv)) return std::nullopt;
  // The characteristics lie 18 bytes into the COFF header, so 4 + 18 = 22 from the signature;
  // 0x2000 is the DLL flag.
  return (le16(b, pe + 22) & 0x2000) != 0;
}
bool is_wasm(Bytes b) {
  // The header is the 4-byte magic and the version number 1 in little-endian form, so a different
  // version does not match.
  return b.size() >= 8 && starts(b, "\0asm\x01\0\0\0"sv);
}
bool is_elf(Bytes b) {
  // The literal is split because E is a hex digit: joined, "\x7fE" would be read as one escape. A
  // 32-bit ELF header alone takes 52 bytes.
  return b.size() > 52 && starts(b,
                                 "\x7f"
                                 "ELF");
}
// An MZ file whose PE header is absent or beyond the given bytes counts as an exe, because
// pe_is_dll then returns nothing. Exe and dll never match the same input.
bool is_exe(Bytes b) {
  return starts(b, "MZ") && !pe_is_dll(b).value_or(false);
}
bool is_dll(Bytes b) {
  return pe_is_dll(b).value_or(false);
}
// CAFEBABE is also the fat Mach-O magic; a class file's major version (bytes 6-7) is 45 or more
// where a fat binary holds its small architecture count.
bool is_class(Bytes b) {
  // Java 8 has major version 52, so its bytes 00 34 pass. A fat binary with two architectures has
  // 00 02 there, fails, and is left for is_mach further down the table.
  return b.size() >= 8 && starts(b, "\xca\xfe\xba\xbe") && (b[6] << 8 | b[7]) >= 45;
}
bool is_llvm_bitcode(Bytes b) {
  return starts(b, "BC\xc0\xde");
}
// Covers the 32-bit and 64-bit magics in both byte orders, then the fat magic. Class files share
// the last one, so is_class has to be tried before this.
bool is_mach(Bytes b) {
  return starts(b, "\xfe\xed\xfa\xce") || starts(b, "\xfe\xed\xfa\xcf") ||
         starts(b, "\xce\xfa\xed\xfe") || starts(b, "\xcf\xfa\xed\xfe") ||
         starts(b, "\xca\xfe\xba\xbe");
}
bool is_dex(Bytes b) {
  return starts(b, "dex\n");
}
bool is_dey(Bytes b) {
  return starts(b, "dey\n");
}
// 0x30 is the tag of an ASN.1 SEQUENCE and 0x82 says that two length bytes follow. That is the
// outer shape of a typical certificate, not a mark of certificates alone.
bool is_der(Bytes b) {
  return starts(b, "\x30\x82");
}
// A COFF object file starts with its machine type: i386, x86-64, ARM64, ARM Thumb-2 or IA-64.
bool is_coff(Bytes b) {
  // The machine type is stored little-endian, so i386, 0x014c, appears as 4c 01. The last magic
  // needs its sv suffix: as a plain C string it would end at its leading NUL and become empty, and
  // an empty magic matches every input.
  return b.size() >= 20 &&
         (starts(b, "\x4c\x01") || starts(b, "\x64\x86") || starts(b, "\x64\xaa") ||
          starts(b, "\xc4\x01") || starts(b, "\x00\x02"sv));
}
bool is_pem(Bytes b) {
  return starts(b, "-----BEGIN ");
}

// --- zip containers: an OCF/ODF container names its type in a first stored entry "mimetype"

bool is_zip_start(Bytes b) {
  // The first signature is a local file header, the second the end record that an empty archive
  // starts with, the third the marker that can open a split archive.
  return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08");
}
bool zip_mimetype(Bytes b, std::string_view mime) {
  // The fixed part of a local header is 30 bytes, so the entry name starts at 30 and, being 8
  // long, ends at 38. The type is found there only if the entry has no extra field and is stored
  // uncompressed. It is compared as a prefix, so a longer type with the same beginning matches
  // too.
  return starts(b, "PK\x03\x04") && has_at(b, 30, "mimetype") && has_at(b, 38, mime);
}
bool is_epub(Bytes b) {
  return zip_mimetype(b, "application/epub+zip");
}
bool is_mobi(Bytes b) {
  return has_at(b, 60, "BOOKMOBI");
}

// --- images

// An ISO base media file: "ftyp" at 4, the major brand at 8.
bool ftyp_brand(Bytes b, std::string_view brand) {
  // The first four bytes hold the box size, which varies and is not tested. Only the major brand
  // counts; the compatible brands after it are not looked at.
  return has_at(b, 4, "ftyp") && has_at(b, 8, brand);
}
bool is_jpeg(Bytes b) {
  return starts(b, "\xff\xd8\xff");
}
bool is_jp2(Bytes b) {
  // The file opens with a signature box whose length field is 12, hence the leading 00 00 00 0c.
  return starts(b, "\0\0\0\x0cjP  \r\n\x87\n"sv);
}
bool is_png(Bytes b) {
  return starts(b, "\x89PNG");
}
bool is_gif(Bytes b) {
  // The common prefix of GIF87a and GIF89a.
  return starts(b, "GIF8");
}
bool is_webp(Bytes b) {
  // Bytes 4 to 7 hold the RIFF size and are skipped. The form type at 8 is what separates WebP
  // from WAV and AVI.
  return starts(b, "RIFF") && has_at(b, 8, "WEBP");
}
bool is_cr2(Bytes b) {
  // A CR2 file is also a valid TIFF, with "CR" added at 8, so its row has to come before the TIFF
  // row.
  return (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) && has_at(b, 8, "CR");
}
bool is_tiff(Bytes b) {
  return starts(b, "II*\0"sv) || starts(b, "MM\0*"sv);
}
bool is_bmp(Bytes b) {
  return starts(b, "BM");
}
bool is_jxr(Bytes b) {
  return starts(b, "II\xbc");
}
bool is_psd(Bytes b) {
  return starts(b, "8BPS");
}
bool is_ico(Bytes b) {
  // The third byte is the type: 1 for icons, where cursor files have 2.
  return starts(b, "\0\0\x01\0"sv);
}
bool is_heif(Bytes b) {
  for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
    if (ftyp_brand(b, brand)) return true;
  return false;
}
bool is_avif(Bytes b) {
  return ftyp_brand(b, "avif") || ftyp_brand(b, "avis");
}
bool is_jxl(Bytes b) {
  // The first magic is a bare codestream, the second the signature box of the container form.
  return starts(b, "\xff\x0a") || starts(b, "\0\0\0\x0cJXL \r\n\x87\n"sv);
}
bool is_openraster(Bytes b) {
  return zip_mimetype(b, "image/openraster");
}
bool is_djvu(Bytes b) {
  // A four-byte chunk size sits between "FORM" and the type at 12; DJVU is a single page and DJVM
  // a multi-page document.
  return starts(b, "AT&TFORM") && (has_at(b, 12, "DJVU") || has_at(b, 12, "DJVM"));
}

// --- video

bool is_mp4(Bytes b) {
  // Brands are exactly four characters, so shorter ones are padded with a space, as in "F4V ".
  // Without the space the test would also accept longer brands with the same start.
  for (std::string_view brand : {"isom", "iso2", "iso5", "iso6", "mp41", "mp42", "avc1", "dash",
                                 "MSNV", "NDAS", "F4V ", "F4P ", "mmp4", "3gp4", "3gp5"})
    if (ftyp_brand(b, brand)) return true;
  return false;
}
bool is_m4v(Bytes b) {
  return ftyp_brand(b, "M4V ") || ftyp_brand(b, "M4VH");
}
// Matroska and WebM share the EBML header; its DocType names which one.
bool is_ebml(Bytes b) {
  return starts(b, "\x1a\x45\xdf\xa3");
}
bool is_mkv(Bytes b) {
  // The DocType is searched for in the first 64 bytes only, so that the word occurring later in
  // the data does not count. The min is needed because first() must not ask for more than the span
  // holds.
  return is_ebml(b) && contains(b.first(std::min<std::size_t>(b.size(), 64)), "matroska");
}
bool is_webm(Bytes b) {
  return is_ebml(b) && contains(b.first(std::min<std::size_t>(b.size(), 64)), "webm");
}
bool is_mov(Bytes b) {
  // Older QuickTime files have no ftyp box and begin directly with one of these atoms.
  return ftyp_brand(b, "qt  ") || has_at(b, 4, "moov") || has_at(b, 4, "mdat") ||
         has_at(b, 4, "wide");
}
bool is_avi(Bytes b) {
  return starts(b, "RIFF") && has_at(b, 8, "AVI ");
}
bool is_wmv(Bytes b) {
  // These are the first eight bytes of the ASF header GUID. ASF also carries audio, so an
  // audio-only file is reported as video here.
  return starts(b, "\x30\x26\xb2\x75\x8e\x66\xcf\x11");
}
bool is_mpeg(Bytes b) {
  // After the start code prefix 00 00 01, ba opens a pack and b3 a sequence header; both lie in
  // the accepted range. The size test comes first so that b[3] exists.
  return b.size() > 3 && starts(b, "\0\0\x01"sv) && b[3] >= 0xb0 && b[3] <= 0xbf;
}
bool is_flv(Bytes b) {
  return starts(b, "FLV\x01");
}

// --- audio

bool is_midi(Bytes b) {
  return starts(b, "MThd");
}
// An ID3 tag, or an MPEG audio frame of layer III.
bool is_mp3(Bytes b) {
  // The second byte carries version, layer and CRC bits. None of the values listed is one that
  // is_aac accepts, so the two tests do not overlap.
  return starts(b, "ID3") || starts(b, "\xff\xfb") || starts(b, "\xff\xf3") ||
         starts(b, "\xff\xf2");
}
bool is_m4a(Bytes b) {
  return ftyp_brand(b, "M4A ");
}
bool is_opus(Bytes b) {
  // An Ogg page header is 27 bytes plus one segment-table byte for a single segment, so the first
  // packet starts at 28. Opus must be tried before is_ogg, which accepts any Ogg stream.
  return starts(b, "OggS") && has_at(b, 28, "OpusHead");
}
bool is_ogg(Bytes b) {
  return starts(b, "OggS");
}
bool is_flac(Bytes b) {
  return starts(b, "fLaC");
}
bool is_wav(Bytes b) {
  return starts(b, "RIFF") && has_at(b, 8, "WAVE");
}
bool is_amr(Bytes b) {
  return starts(b, "#!AMR\n");
}
// An ADTS frame: sync word and layer 00.
bool is_aac(Bytes b) {
  // f1 is MPEG-4 and f9 is MPEG-2, both without a CRC.
  return starts(b, "\xff\xf1") || starts(b, "\xff\xf9");
}
bool is_aiff(Bytes b) {
  return starts(b, "FORM") && has_at(b, 8, "AIFF");
}
bool is_dsf(Bytes b) {
  return starts(b, "DSD ");
}
bool is_ape(Bytes b) {
  return starts(b, "MAC ");
}

// --- fonts

bool is_woff(Bytes b) {
  return starts(b, "wOFF");
}
bool is_woff2(Bytes b) {
  return starts(b, "wOF2");
}
bool is_ttf(Bytes b) {
  return starts(b, "\0\x01\0\0\0"sv);
}
bool is_otf(Bytes b) {
  return starts(b, "OTTO");
}

// --- documents. Legacy office files are OLE compound files; the name of the main stream, in
// UTF-16LE in the directory, tells them apart. Office Open XML files are zips whose entries
// live under word/, xl/ or ppt/.

constexpr std::string_view kOleMagic = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1";
bool ole_with_stream(Bytes b, std::string_view utf16_name) {
  // The stream name is searched for in all the bytes given. If the directory lies beyond them, no
  // office test matches and the file falls through to the general is_ole row.
  return starts(b, kOleMagic) && contains(b, utf16_name);
}
bool is_doc(Bytes b) {
  return ole_with_stream(b, "W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0"sv);
}
bool is_xls(Bytes b) {
  // Newer workbooks name the stream "Workbook", older ones "Book". The search is case-sensitive,
  // so the second name is not found inside the first.
  return ole_with_stream(b, "W\0o\0r\0k\0b\0o\0o\0k\0"sv) || ole_with_stream(b, "B\0o\0o\0k\0"sv);
}
bool is_ppt(Bytes b) {
  return ole_with_stream(b, "P\0o\0w\0e\0r\0P\0o\0i\0n\0t\0 \0D\0o\0c\0u\0m\0e\0n\0t\0"sv);
}
// Whether a zip's local file headers in `b` include an entry whose name starts with `prefix`.
bool zip_has_entry(Bytes b, std::string_view prefix) {
  if (!starts(b, "PK\x03\x04")) return false;
  std::size_t at = 0;
  // Requiring a full 30-byte header keeps the reads at 18, 26 and 28 in range. The loop ends when
  // the data runs out or no further header follows.
  while (at + 30 <= b.size() && has_at(b, at, "PK\x03\x04")) {
    const std::size_t name_length = le16(b, at + 26);
    const std::size_t extra_length = le16(b, at + 28);
    // The length test stops a short name from matching by running on into the extra field or the
    // data behind it.
    if (has_at(b, at + 30, prefix) && name_length >= prefix.size()) return true;
    // For a first entry "[Content_Types].xml" the name has 19 bytes; with no extra field the data
    // starts at 30 + 19 = 49, and with 300 compressed bytes the next header is expected at 349.
    const std::size_t data = at + 30 + name_length + extra_length;
    const std::size_t compressed = le32(b, at + 18);
    // Sizes may be deferred to a data descriptor; then look for the next header by its magic.
    std::size_t next = data + compressed;
    if (compressed == 0 || next > b.size() || !has_at(b, next, "PK\x03\x04")) {
      const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      // Searching from at + 4 skips the current header's own magic. Each round therefore moves
      // forward, and the loop must end.
      next = text.find("PK\x03\x04", at + 4);
      if (next == std::string_view::npos) return false;
    }
    at = next;
  }
  return false;
}
bool is_docx(Bytes b) {
  return zip_has_entry(b, "word/");
}
bool is_xlsx(Bytes b) {
  return zip_has_entry(b, "xl/");
}
bool is_pptx(Bytes b) {
  return zip_has_entry(b, "ppt/");
}
bool is_odt(Bytes b) {
  return zip_mimetype(b, "application/vnd.oasis.opendocument.text");
}
bool is_ods(Bytes b) {
  return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet");
}
bool is_odp(Bytes b) {
  return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation");
}

// --- archives and other application formats

bool is_zip(Bytes b) {
  // Any zip matches, so EPUB, OpenRaster, OpenDocument and Office Open XML have to stand before
  // this row.
  return is_zip_start(b);
}
bool is_tar(Bytes b) {
  // The magic sits at 257 in the first 512-byte header block, so at least 262 bytes are needed to
  // recognise a tar file.
  return has_at(b, 257, "ustar");
}
bool is_par2(Bytes b) {
  return starts(b, "PAR2\0PKT"sv);
}
bool is_rar(Bytes b) {
  // The first form is the older RAR format, the second RAR 5. The sv suffix keeps the closing NUL
  // as part of the comparison.
  return starts(b, "Rar!\x1a\x07\x00"sv) || starts(b, "Rar!\x1a\x07\x01\x00"sv);
}
bool is_gz(Bytes b) {
  // The third byte is the compression method; 8 is deflate.
  return starts(b, "\x1f\x8b\x08");
}
bool is_bz2(Bytes b) {
  return starts(b, "BZh");
}
bool is_bz3(Bytes b) {
  return starts(b, "BZ3v1");
}
bool is_7z(Bytes b) {
  return starts(b, "7z\xbc\xaf\x27\x1c");
}
bool is_xz(Bytes b) {
  // The literal is split because 7 is a hex digit and would otherwise be taken into the \xfd
  // escape.
  return starts(b,
                "\xfd"
                "7zXZ\0"sv);
}
bool is_pdf(Bytes b) {
  return starts(b, "%PDF");
}
bool is_swf(Bytes b) {
  // The first letter gives the compression: F for none, C for zlib, Z for LZMA.
  return (starts(b, "FWS") || starts(b, "CWS") || starts(b, "ZWS"));
}
bool is_rtf(Bytes b) {
  return starts(b, "{\\rtf");
}
// An embedded OpenType font: the magic "LP" at 34 and a known version at 8.
bool is_eot(Bytes b) {
  // The version is little-endian, so 0x00020001 appears as 01 00 02; its last byte is not
  // compared.
  return has_at(b, 34, "LP") && (has_at(b, 8, "\0\0\x01"sv) || has_at(b, 8, "\x01\0\x02"sv) ||
                                 has_at(b, 8, "\x02\0\x02"sv));
}
bool is_ps(Bytes b) {
  return starts(b, "%!");
}
bool is_sqlite(Bytes b) {
  return starts(b, "SQLite format 3\0"sv);
}
bool is_nes(Bytes b) {
  return starts(b, "NES\x1a");
}
bool is_crx(Bytes b) {
  return starts(b, "Cr24");
}
bool is_cab(Bytes b) {
  // The first magic is a Microsoft cabinet, the second an InstallShield one.
  return starts(b, "MSCF") || starts(b, "ISc(");
}
bool is_deb(Bytes b) {
  // A Debian package is an ar archive whose first member is debian-binary, so this test must come
  // before is_ar.
  return starts(b, "!<arch>\ndebian-binary");
}
bool is_ar(Bytes b) {
  return starts(b, "!<arch>");
}
bool is_compress(Bytes b) {
  // a0 marks LZH and 9d marks LZW compression.
  return starts(b, "\x1f\xa0") || starts(b, "\x1f\x9d");
}
bool is_lzip(Bytes b) {
  return starts(b, "LZIP");
}
bool is_rpm(Bytes b) {
  // The lead of an RPM file is 96 bytes long; a file with nothing after it is not accepted.
  return b.size() > 96 && starts(b, "\xed\xab\xee\xdb");
}
bool is_dicom(Bytes b) {
  // The magic follows a 128-byte preamble whose content is free and is not tested.
  return has_at(b, 128, "DICM");
}
bool is_zstd(Bytes b) {
  return starts(b, "\x28\xb5\x2f\xfd");
}
bool is_lz4(Bytes b) {
  return starts(b, "\x04\x22\x4d\x18");
}
bool is_ole(Bytes b) {
  return starts(b, kOleMagic);
}
bool is_cpio(Bytes b) {
  // The three text magics are the ASCII forms. The binary form stores octal 070707, which is
  // 0x71c7, in either byte order.
  return starts(b, "070707") || starts(b, "070701") || starts(b, "070702") ||
         starts(b, "\xc7\x71") || starts(b, "\x71\xc7");
}

// --- text

// Leading ASCII white space skipped, then a case-insensitive tag opener followed by a space or
// ">" (or "<!--").
std::string_view skip_space(Bytes b) {
  // The result is a view into `b` and copies nothing; input that is all white space gives an empty
  // view.
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  return text;
}
bool starts_tag(std::string_view text, std::string_view opener) {
  // At least one byte must follow the opener, since that byte decides whether the tag name ends
  // there.
  if (text.size() <= opener.size()) return false;
  for (std::size_t i = 0; i < opener.size(); ++i) {
    char c = text[i];
    // Only the text is raised to upper case, so openers must be written in upper case: "<!doctype
    // html>" matches "<!DOCTYPE HTML".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != opener[i]) return false;
  }
  const char next = text[opener.size()];
  // Without this check "<B" would accept any tag starting with b. Because of it "<BODY" and "<BR"
  // need entries of their own.
  return next == ' ' || next == '>';
}
bool is_html(Bytes b) {
  const std::string_view text = skip_space(b);
  if (text.starts_with("<!--")) return true;
  for (std::string_view opener :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P"})
    if (starts_tag(text, opener)) return true;
  return false;
}
bool is_xml(Bytes b) {
  return skip_space(b).starts_with("<?xml");
}
bool is_shell(Bytes b) {
  return b.size() > 2 && starts(b, "#!");
}

// Narrow tests stand before the wide ones that would also accept their files: class before mach,
// cr2 before tif, opus before ogg, deb before ar, the zip-based formats before zip and the office
// formats before msi. A new row must respect this. The array size has to be raised with it, or the
// extra row does not compile.
constexpr std::array<ContentSignature, 96> kSignatures{{
    {"application/wasm", "wasm", is_wasm},
    {"application/x-executable", "elf", is_elf},
    {"application/vnd.microsoft.portable-executable", "exe", is_exe},
    {"application/vnd.microsoft.portable-executable", "dll", is_dll},
    {"application/java", "class", is_class},
    {"application/x-llvm", "bc", is_llvm_bitcode},
    {"application/x-mach-binary", "mach", is_mach},
    {"application/vnd.android.dex", "dex", is_dex},
    {"application/vnd.android.dey", "dey", is_dey},
    {"application/x-x509-ca-cert", "der", is_der},
    {"application/x-executable", "obj", is_coff},
    {"application/x-x509-ca-cert", "pem", is_pem},
    {"application/epub+zip", "epub", is_epub},
    {"application/x-mobipocket-ebook", "mobi", is_mobi},
    {"image/jpeg", "jpg", is_jpeg},
    {"image/jp2", "jp2", is_jp2},
    {"image/png", "png", is_png},
    {"image/gif", "gif", is_gif},
    {"image/webp", "webp", is_webp},
    {"image/x-canon-cr2", "cr2", is_cr2},
    {"image/tiff", "tif", is_tiff},
    {"image/bmp", "bmp", is_bmp},
    {"image/vnd.ms-photo", "jxr", is_jxr},
    {"image/vnd.adobe.photoshop", "psd", is_psd},
    {"image/vnd.microsoft.icon", "ico", is_ico},
    {"image/heif", "heif", is_heif},
    {"image/avif", "avif", is_avif},
    {"image/jxl", "jxl", is_jxl},
    {"image/openraster", "ora", is_openraster},
    {"image/vnd.djvu", "djvu", is_djvu},
    {"video/mp4", "mp4", is_mp4},
    {"video/x-m4v", "m4v", is_m4v},
    {"video/x-matroska", "mkv", is_mkv},
    {"video/webm", "webm", is_webm},
    {"video/quicktime", "mov", is_mov},
    {"video/x-msvideo", "avi", is_avi},
    {"video/x-ms-wmv", "wmv", is_wmv},
    {"video/mpeg", "mpg", is_mpeg},
    {"video/x-flv", "flv", is_flv},
    {"audio/midi", "midi", is_midi},
    {"audio/mpeg", "mp3", is_mp3},
    {"audio/m4a", "m4a", is_m4a},
    {"audio/opus", "opus", is_opus},
    {"audio/ogg", "ogg", is_ogg},
    {"audio/x-flac", "flac", is_flac},
    {"audio/x-wav", "wav", is_wav},
    {"audio/amr", "amr", is_amr},
    {"audio/aac", "aac", is_aac},
    {"audio/x-aiff", "aiff", is_aiff},
    {"audio/x-dsf", "dsf", is_dsf},
    {"audio/x-ape", "ape", is_ape},
    {"application/font-woff", "woff", is_woff},
    {"application/font-woff", "woff2", is_woff2},
    {"application/font-sfnt", "ttf", is_ttf},
    {"application/font-sfnt", "otf", is_otf},
    {"application/msword", "doc", is_doc},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", is_docx},
    {"application/vnd.ms-excel", "xls", is_xls},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", is_xlsx},
    {"application/vnd.ms-powerpoint", "ppt", is_ppt},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx", is_pptx},
    {"application/vnd.oasis.opendocument.text", "odt", is_odt},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods", is_ods},
    {"application/vnd.oasis.opendocument.presentation", "odp", is_odp},
    {"application/epub+zip", "epub", is_epub},
    {"application/zip", "zip", is_zip},
    {"application/x-tar", "tar", is_tar},
    {"application/x-par2", "par2", is_par2},
    {"application/vnd.rar", "rar", is_rar},
    {"application/gzip", "gz", is_gz},
    {"application/x-bzip2", "bz2", is_bz2},
    {"application/vnd.bzip3", "bz3", is_bz3},
    {"application/x-7z-compressed", "7z", is_7z},
    {"application/x-xz", "xz", is_xz},
    {"application/pdf", "pdf", is_pdf},
    {"application/x-shockwave-flash", "swf", is_swf},
    {"application/rtf", "rtf", is_rtf},
    {"application/octet-stream", "eot", is_eot},
    {"application/postscript", "ps", is_ps},
    {"application/vnd.sqlite3", "sqlite", is_sqlite},
    {"application/x-nintendo-nes-rom", "nes", is_nes},
    {"application/x-google-chrome-extension", "crx", is_crx},
    {"application/vnd.ms-cab-compressed", "cab", is_cab},
    {"application/vnd.debian.binary-package", "deb", is_deb},
    {"application/x-unix-archive", "ar", is_ar},
    {"application/x-compress", "Z", is_compress},
    {"application/x-lzip", "lz", is_lzip},
    {"application/x-rpm", "rpm", is_rpm},
    {"application/dicom", "dcm", is_dicom},
    {"application/zstd", "zst", is_zstd},
    {"application/x-lz4", "lz4", is_lz4},
    {"application/x-ole-storage", "msi", is_ole},
    {"application/x-cpio", "cpio", is_cpio},
    {"text/html", "html", is_html},
    {"text/xml", "xml", is_xml},
    {"text/x-shellscript", "sh", is_shell},
}};

// The signature's kind when the first match is of a known kind; nothing otherwise.
std::optional<DetectedContent> detect_by_bytes(Bytes bytes) {
  const ContentSignature* hit = match_content_signature(bytes);
  if (!hit) return std::nullopt;
  const ContentKind kind = content_kind_from_mime(hit->mime);
  // Only the first matching row is considered: if its type has no known kind, later rows are not
  // tried and the caller goes on to the file name.
  if (kind == ContentKind::Other) return std::nullopt;
  return DetectedContent{kind, std::string(hit->mime)};
}

// The text after the last dot of the path's last component, unless that dot starts the name.
ContentKind kind_of_name(std::string_view path) {
  const auto name = path_last_component(path);
  if (!name) return ContentKind::Other;
  const std::size_t dot = name->rfind('.');
  // ".profile" has its dot at 0 and so has no extension, while "a.tar.gz" yields "gz".
  if (dot == std::string_view::npos || dot == 0) return ContentKind::Other;
  const std::string_view extension = name->substr(dot + 1);
  // A path may hold arbitrary bytes, so the extension is checked before it is passed on as text.
  if (!common::utf8_valid(extension)) return ContentKind::Other;
  return content_kind_from_extension(extension);
}

}  // namespace

// The span refers to the constant table, so it stays valid for the whole run of the program.
std::span<const ContentSignature> content_signatures() noexcept {
  return kSignatures;
}

// Runs the tests in table order and returns a pointer into the constant table, which the caller
// must not free; null means that no row matched.
const ContentSignature* match_content_signature(Bytes bytes) noexcept {
  for (const ContentSignature& signature : kSignatures)
    if (signature.matches(bytes)) return &signature;
  return nullptr;
}

// Evidence is taken in a fixed order: declared type, then bytes, then file name. The first that
// gives a known kind ends the search, so a declared type of known kind wins even if the bytes
// disagree.
DetectedContent detect_content_type(std::optional<Bytes> bytes,
                                    std::optional<std::string_view> declared_mime,
                                    std::optional<std::string_view> file_name) {
  auto declared = [&]() -> std::optional<std::string> {
    return declared_mime ? std::optional<std::string>(*declared_mime) : std::nullopt;
  };
  if (declared_mime) {
    const ContentKind kind = content_kind_from_mime(*declared_mime);
    if (kind != ContentKind::Other) return {kind, declared()};
  }
  // When the bytes decide, the signature's own type is returned in place of the declared one.
  if (bytes && !bytes->empty())
    if (auto found = detect_by_bytes(*bytes)) return std::move(*found);
  if (file_name) {
    const ContentKind kind = kind_of_name(*file_name);
    // A name yields a kind but no MIME type, so the declared type is passed along even though its
    // own kind was unknown.
    if (kind != ContentKind::Other) return {kind, declared()};
  }
  return {ContentKind::Other, declared()};
}

// Works like detect_content_type without a declared type. A file that cannot be opened or read
// raises no error: the result then rests on the name alone.
DetectedContent detect_file_content_type(const std::string& path) {
  // The buffer is left uninitialised, so only its first `got` bytes may be looked at.
  std::array<std::uint8_t, kContentSniffBytes> buffer;
  std::size_t got = 0;
  // One read of the prefix: a short read is what there is to see, never a reason to read on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An error (-1) and an empty file (0) both leave `got` at 0, which skips the byte test below.
    if (n > 0) got = static_cast<std::size_t>(n);
    ::close(fd);
  }
  if (got > 0)
    if (auto found = detect_by_bytes(Bytes(buffer.data(), got))) return std::move(*found);
  const ContentKind kind = kind_of_name(path);
  if (kind != ContentKind::Other) return {kind, std::nullopt};
  return {};
}

}  // namespace vornek::llm
