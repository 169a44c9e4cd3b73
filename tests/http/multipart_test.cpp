// The multipart/form-data parser: what browsers and curl send, and the
// malformed bodies it must refuse rather than guess at.
#include "multipart.h"

#include <gtest/gtest.h>

namespace {

TEST(MultipartBoundary, TakesFormDataOnly)
{
    struct row {
        const char *content_type;
        const char *boundary; // nullptr: refused
    } rows[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryx7Y", "----WebKitFormBoundaryx7Y"},
        {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
        {"multipart/form-data", nullptr},
        {"multipart/form-data; boundary=", nullptr},
        {"multipart/form-data; boundary=\"ends with blank \"", nullptr},
        {"multipart/form-data; boundary=a; boundary=b", nullptr},
        {"multipart/form-data; boundary=bad<char>", nullptr},
        {"multipart/mixed; boundary=xyz", nullptr},
        {"application/x-www-form-urlencoded", nullptr},
    };
    for (const row &r : rows) {
        std::string boundary;
        bool found = multipart_boundary(r.content_type, &boundary);
        EXPECT_EQ(found, r.boundary != nullptr) << r.content_type;
        if (found && r.boundary) {
            EXPECT_EQ(boundary, r.boundary) << r.content_type;
        }
    }
    std::string boundary;
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a'), &boundary));
    EXPECT_TRUE(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'a'), &boundary));
}

TEST(Multipart, ReadsFieldsAndFilesByteForByte)
{
    std::string image("\x89PNG\r\n\x1a\n\0\0--B\r\n", 16);
    std::string body = "--B\r\n"
                       "Content-Disposition: form-data; name=\"token\"\r\n\r\n"
                       "abc\r\n"
                       "--B\r\n"
                       "content-disposition: form-data; name=\"file\"; filename=\"caf\xC3\xA9 %22x%22.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n" +
                       image +
                       "\r\n--B\r\n"
                       "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n"
                       "\r\n--B--\r\nepilogue";
    std::vector<multipart_part> parts;
    ASSERT_EQ(parse_multipart(body, "B", {}, &parts), nullptr);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "token");
    EXPECT_FALSE(parts[0].is_file);
    EXPECT_EQ(parts[0].data, "abc");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_TRUE(parts[1].is_file);
    EXPECT_EQ(parts[1].filename, "caf\xC3\xA9 \"x\".png");
    EXPECT_EQ(parts[1].content_type, "image/png");
    EXPECT_EQ(parts[1].data, image);
    EXPECT_TRUE(parts[2].is_file);
    EXPECT_EQ(parts[2].filename, "");
    EXPECT_EQ(parts[2].data, "");
}

TEST(Multipart, RefusesWhatItDoesNotUnderstand)
{
    const std::string ok_part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    struct row {
        std::string body;
        const char *problem;
    } rows[] = {
        {"preamble\r\n--B\r\n" + ok_part + "--B--", "the body does not start with its boundary"},
        {"--B\r\n" + ok_part, "the body ends inside a part"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "the body ends inside a part"},
        {"--Bx\r\n" + ok_part + "--B--", "a boundary is not followed by a line end"},
        {"--B\nContent-Disposition: form-data; name=\"a\"\n\nx\n--B--", "a boundary is not followed by a line end"},
        {"--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", "a part has no Content-Disposition"},
        {"--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--", "a part is not form-data"},
        {"--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--", "a part has no name"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\nx\r\n--B--", "a part is named twice"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--", "a part's Content-Disposition is malformed"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nx\r\n--B--",
         "a part has two Content-Disposition lines"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Transfer-Encoding: base64\r\n\r\neA==\r\n--B--",
         "a part has a transfer encoding"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n folded\r\n\r\nx\r\n--B--", "a part's header line is malformed"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"" + std::string(5000, ' ') + "\r\n\r\nx\r\n--B--",
         "a part's headers are missing or too long"},
    };
    for (const row &r : rows) {
        std::vector<multipart_part> parts;
        const char *problem = parse_multipart(r.body, "B", {}, &parts);
        EXPECT_STREQ(problem, r.problem) << r.body.substr(0, 120);
    }
}

TEST(Multipart, CountsPartsAndHeaderLines)
{
    multipart_limits limits;
    limits.parts = 2;
    limits.header_lines = 2;
    std::string part = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    std::vector<multipart_part> parts;
    EXPECT_EQ(parse_multipart(part + part + "--B--", "B", limits, &parts), nullptr);
    EXPECT_STREQ(parse_multipart(part + part + part + "--B--", "B", limits, &parts), "the form has too many parts");
    std::string three_lines = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nX-One: 1\r\nX-Two: 2\r\n\r\nx\r\n--B--";
    EXPECT_STREQ(parse_multipart(three_lines, "B", limits, &parts), "a part has too many header lines");
}

} // namespace
