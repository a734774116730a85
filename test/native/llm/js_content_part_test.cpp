/*
 * Runs the readers of the Js content types over tables of JSON inputs. Each row names a case,
 * gives the JSON text and states the one outcome expected: the re-written value after "=", or the
 * exact error message. expect_outcomes takes a table and a reader, so a new case needs just a row.
 * The tables also pin what the readers share: camelCase keys, objects or positional arrays as
 * input, and absent optional members read as null.
 */
#include "llm/content/js_content_part.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "llm/content/js_content_codec.hpp"
#include "../codec_outcome.hpp"

namespace js_content_part_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using namespace vornek::llm;

// As in the content reader tests: the input's JSON text is parsed to the JsonValue the reader
// takes; "=" and the compact text of what was read (absent members as null), or the message.
using Row = codec_test_support::OutcomeRow;

using codec_test_support::expect_outcomes;
using codec_test_support::outcome;

// The six members that follow sourceType, each null. It has no braces and no leading comma, so a
// row writes the opening part with its comma before it and "}" after it. Adjacent literals are
// joined at compile time.
#define NO_SOURCE_REST \
  R"("url":null,"data":null,"provider":null,"id":null,"handleId":null,"handleKind":null)"
// What the short input {"sourceType":"url","url":"a"} reads as, braces included, so it can stand
// directly as the value of "source" in the tables below.
#define URL_SOURCE                    \
  R"({"sourceType":"url","url":"a",)" \
  R"("data":null,"provider":null,"id":null,"handleId":null,"handleKind":null})"

// The "every member" row gives its keys in reverse to show that the output order is fixed. Arrays
// are read by position in that same order: ["handle"] sets sourceType and leaves the other six
// null. Seven elements are the limit, so eight fail, and an empty array fails because the type is
// required.
const Row kSourceRows[] = {
    {"type only", R"({"sourceType":"url"})", R"(={"sourceType":"url",)" NO_SOURCE_REST "}"},
    {"every member",
     R"({"handleKind":"image","handleId":"h","id":"f","provider":"fal",)"
     R"("data":"QQ==","url":"u","sourceType":"x"})",
     R"(={"sourceType":"x","url":"u","data":"QQ==","provider":"fal","id":"f","handleId":"h",)"
     R"("handleKind":"image"})"},
    {"type missing", R"({"url":"a"})", "missing field `sourceType`"},
    {"type null", R"({"sourceType":null})", "invalid type: null, expected a string"},
    {"type in snake case is unknown", R"({"source_type":"url"})", "missing field `sourceType`"},
    {"member a number", R"({"sourceType":"url","url":1})",
     "invalid type: integer `1`, expected a string"},
    {"array of the type only", R"(["handle"])", R"(={"sourceType":"handle",)" NO_SOURCE_REST "}"},
    {"empty array", "[]", "invalid length 0, expected struct JsImageSource with 7 elements"},
    {"array of eight", R"(["a","b","c","d","e","f","g","h"])",
     "invalid length 8, expected fewer elements in array"},
    {"a number", "5", "invalid type: integer `5`, expected struct JsImageSource"},
};

TEST(JsContentReaders, ImageSourceTable) {
  expect_outcomes(kSourceRows, &JsImageSource::deserialize);
}

// When two members are wrong, the sorted key order decides which is reported. In the row with
// source {"url":"a"} and mediaType 5 the source stands first in the text, but "mediaType" sorts
// before "source", so the message is about the integer.
const Row kImageRows[] = {
    {"source and media type",
     R"({"source":{"sourceType":"url","url":"a"},"mediaType":"image/png"})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":"image/png"})"},
    {"media type in snake case is unknown",
     R"({"source":{"sourceType":"url","url":"a"},"media_type":"image/png"})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null})"},
    {"keys read in sorted order: mediaType fails before source",
     R"({"source":{"url":"a"},"mediaType":5})", "invalid type: integer `5`, expected a string"},
    {"source's own failure", R"({"source":{"url":"a"}})", "missing field `sourceType`"},
    {"source missing", R"({"mediaType":"image/png"})", "missing field `source`"},
    {"array of the source only", R"([{"sourceType":"url","url":"a"}])",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null})"},
    {"empty array", "[]", "invalid length 0, expected struct JsImageContent with 2 elements"},
    {"a string", R"("a")", "invalid type: string \"a\", expected struct JsImageContent"},
};

TEST(JsContentReaders, ImageContentTable) {
  expect_outcomes(kImageRows, &JsImageContent::deserialize);
}

// An integer duration is widened, so 5 is written back as 5.0. The 0.1 row would show a detour
// through a 32-bit float, which would come back as about 0.10000000149. A source nested in an
// array may be an array as well: ["url","a"] sets its first two members.
const Row kAudioRows[] = {
    {"duration an integer", R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":5})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null,"durationSeconds":5.0})"},
    {"duration kept as a 64-bit float",
     R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":0.1})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null,"durationSeconds":0.1})"},
    {"duration a string", R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":"5"})",
     "invalid type: string \"5\", expected f64"},
    {"duration null", R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":null})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null,"durationSeconds":null})"},
    {"array ending after the media type", R"([["url","a"],"audio/wav"])",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":"audio/wav","durationSeconds":null})"},
    {"empty array", "[]", "invalid length 0, expected struct JsAudioContent with 3 elements"},
    {"array of four", R"([["url"],null,null,1])",
     "invalid length 4, expected fewer elements in array"},
    {"a boolean", "true", "invalid type: boolean `true`, expected struct JsAudioContent"},
};

TEST(JsContentReaders, AudioContentTable) {
  expect_outcomes(kAudioRows, &JsAudioContent::deserialize);
}

// Video has the same three members as audio. The rows repeat the duration cases because the type
// has a reader of its own, whose messages must name JsVideoContent.
const Row kVideoRows[] = {
    {"duration an integer", R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":5})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":null,"durationSeconds":5.0})"},
    {"duration a string", R"({"source":{"sourceType":"url","url":"a"},"durationSeconds":"5"})",
     "invalid type: string \"5\", expected f64"},
    {"source missing", "{}", "missing field `source`"},
    {"empty array", "[]", "invalid length 0, expected struct JsVideoContent with 3 elements"},
    {"null", "null", "invalid type: null, expected struct JsVideoContent"},
};

TEST(JsContentReaders, VideoContentTable) {
  expect_outcomes(kVideoRows, &JsVideoContent::deserialize);
}

// Here mediaType is required, unlike in the other media types. So an array holding just the source
// fails with length 1, while the same array is accepted for an image. With both required members
// absent, source is reported first.
const Row kFileRows[] = {
    {"every member",
     R"({"source":{"sourceType":"url","url":"a"},"mediaType":"application/pdf","filename":"a.pdf"})",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":"application/pdf","filename":"a.pdf"})"},
    {"media type missing", R"({"source":{"sourceType":"url","url":"a"},"filename":"a.pdf"})",
     "missing field `mediaType`"},
    {"source missing before media type", R"({"filename":"a.pdf"})", "missing field `source`"},
    {"media type null", R"({"source":{"sourceType":"url","url":"a"},"mediaType":null})",
     "invalid type: null, expected a string"},
    {"array of source and media type", R"([{"sourceType":"url","url":"a"},"text/plain"])",
     R"(={"source":)" URL_SOURCE R"(,"mediaType":"text/plain","filename":null})"},
    {"array of the source only", R"([{"sourceType":"url","url":"a"}])",
     "invalid length 1, expected struct JsFileContent with 3 elements"},
    {"a number", "1.5", "invalid type: floating point `1.5`, expected struct JsFileContent"},
};

TEST(JsContentReaders, FileContentTable) {
  expect_outcomes(kFileRows, &JsFileContent::deserialize);
}

// The four media members of a part, each null, again without braces or a leading comma. Rows that
// have no media place it after "text" and its comma.
#define NO_MEDIA R"("image":null,"audio":null,"video":null,"file":null)"

// A null list and an empty list stay distinct, as "=null" and "=[]". The reader does not match
// partType against the members: an image part without an image is read, and a text beside an image
// is kept. One bad part fails the whole list, so the good part before it does not show in the
// outcome.
const Row kPartListRows[] = {
    {"null is no list", "null", "=null"},
    {"empty list", "[]", "=[]"},
    {"not a list", R"({"partType":"text"})", "invalid type: map, expected a sequence"},
    {"text part", R"([{"partType":"text","text":"hi"}])",
     R"(=[{"partType":"text","text":"hi",)" NO_MEDIA "}]"},
    {"text null", R"([{"partType":"text","text":null}])",
     R"(=[{"partType":"text","text":null,)" NO_MEDIA "}]"},
    {"image part without its member", R"([{"partType":"image"}])",
     R"(=[{"partType":"image","text":null,)" NO_MEDIA "}]"},
    {"text and image both kept",
     R"([{"partType":"image","text":"t","image":{"source":{"sourceType":"url","url":"a"}}}])",
     R"(=[{"partType":"image","text":"t","image":{"source":)" URL_SOURCE
     R"(,"mediaType":null},"audio":null,"video":null,"file":null}])"},
    {"array of type and text", R"([["text","hi"]])",
     R"(=[{"partType":"text","text":"hi",)" NO_MEDIA "}]"},
    {"empty part array", "[[]]", "invalid length 0, expected struct JsContentPart with 6 elements"},
    {"part array of seven", R"([["text",null,null,null,null,null,null]])",
     "invalid length 7, expected fewer elements in array"},
    {"type a number", R"([{"partType":5}])", "invalid type: integer `5`, expected a string"},
    {"type missing", R"([{"text":"hi"}])", "missing field `partType`"},
    {"type in another case is unknown", R"([{"parttype":"text"}])", "missing field `partType`"},
    {"nested failure ends the list",
     R"([{"partType":"text"},{"partType":"file","file":{"source":{"sourceType":"url"}}}])",
     "missing field `mediaType`"},
    {"part a string", R"(["text"])",
     "invalid type: string \"text\", expected struct JsContentPart"},
};

// Uses the list reader, not the one for a single part. That is why the errors of single parts are
// tested through lists of one element.
TEST(JsContentReaders, PartListTable) {
  expect_outcomes(kPartListRows, &JsContentPart::deserialize_list);
}

#undef NO_MEDIA
#undef URL_SOURCE
#undef NO_SOURCE_REST

}  // namespace

}  // namespace js_content_part_test
