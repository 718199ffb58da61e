/*
 * Builds the demo library's file contents in memory as byte strings: plain text with an underlined
 * title, a one-page PDF, a gradient PNG, and EPUB and DOCX packages assembled through ZipWriter.
 * Text placed inside markup passes through xmlEscape, and text inside PDF string literals passes
 * through pdfString, so that special characters in a title leave each format parseable. The PNG
 * wraps zlib-compressed scanlines in length-prefixed, CRC-checked chunks. Nothing is shared
 * between calls, and each function builds its output from its arguments alone.
 */
#include "emulator/demo_files.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "emulator/zip_writer.h"

namespace skyfold::emulator {
namespace {

// Only the four listed characters become entities, and every other byte, including UTF-8
// sequences, is copied unchanged; for example, "A&B" becomes "A&amp;B".
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// PDF string literal: only printable ASCII, with the three special characters escaped.
std::string pdfString(std::string_view text) {
    std::string out;
    // Bytes are read as unsigned so that values of 0x80 and above fail the printable test; "a(b)"
    // becomes "a\(b\)", and a control or non-ASCII byte becomes '?'.
    for (unsigned char c : text) {
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

void putBigEndian32(std::string& out, std::uint32_t v) {
    // Writes the most significant byte first, as PNG lengths, CRCs and IHDR dimensions require;
    // 300 becomes 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void pngChunk(std::string& out, const char* type, const std::string& data) {
    putBigEndian32(out, static_cast<std::uint32_t>(data.size()));
    // The length field counts only the data, but the CRC must cover the four type letters plus the
    // data, so both are joined first.
    std::string typed = std::string(type, 4) + data;
    out += typed;
    putBigEndian32(out, static_cast<std::uint32_t>(
                            crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

}  // namespace

std::string demoText(std::string_view title, std::string_view body) {
    // The '=' underline has one mark per byte of the title, capped at 60; "Notes" with body "Hi"
    // gives "Notes\n=====\n\nHi\n".
    return std::string(title) + "\n" + std::string(title.size() < 60 ? title.size() : 60, '=') + "\n\n" +
           std::string(body) + "\n";
}

std::string demoPdf(std::string_view title, std::string_view line) {
    const std::string content = "BT /F1 24 Tf 72 720 Td (" + pdfString(title) + ") Tj ET\nBT /F1 12 Tf 72 690 Td (" +
                                pdfString(line) + ") Tj ET\n";
    // Entry i is written as object number i + 1, so the references inside (2 0 R, 3 0 R, 4 0 R, 5
    // 0 R) depend on this order, and /Length must equal the byte count of `content`.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each offset is recorded before its object is appended, because the cross-reference table
        // must point at the object's first byte.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table begins with the free entry for object 0, hence objects.size() + 1 entries, which
    // is six here.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string digits = std::to_string(offset);
        // Each entry is a ten-digit, zero-padded offset plus a fixed suffix, making the 20-byte
        // lines the format requires; offset 15 becomes 0000000015.
        pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string demoPng(int width, int height, unsigned seed) {
    std::string raw;
    // Each scanline is one filter byte plus three bytes per pixel, so a 4 by 2 image reserves 2 *
    // 13 = 26 bytes.
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter: none
        for (int x = 0; x < width; ++x) {
            // Each channel rises with its coordinate, is shifted by the seed, and wraps at 256; at
            // width 4 and seed 0, red runs 0, 63, 127, 191 across a row.
            raw.push_back(static_cast<char>((x * 255 / width + seed * 40) & 0xff));
            raw.push_back(static_cast<char>((y * 255 / height + seed * 90) & 0xff));
            raw.push_back(static_cast<char>(((x + y) * 128 / (width + height) + seed * 17) & 0xff));
        }
    }
    // compressBound is the worst-case size, so the buffer always fits; compress2 writes the real
    // size back into packedSize, which is then used to trim the buffer.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK) {
        throw std::runtime_error("cannot compress the demo image");
    }
    packed.resize(packedSize);
    std::string header;
    putBigEndian32(header, static_cast<std::uint32_t>(width));
    putBigEndian32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter set, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", packed);
    pngChunk(png, "IEND", "");
    return png;
}

std::string demoEpub(std::string_view title, std::string_view author, std::string_view chapterText) {
    const std::string t = xmlEscape(title), a = xmlEscape(author);
    ZipWriter zip;
    zip.add("mimetype", "application/epub+zip");  // first and stored, as readers expect
    // The full-path here must match the name the package document is added under next, or readers
    // cannot find it.
    zip.add("META-INF/container.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
            "  <rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
            "</rootfiles>\n</container>\n");
    // The manifest hrefs are relative to OEBPS/ and match the entries added below; the spine lists
    // only the chapter.
    zip.add("OEBPS/content.opf",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">\n"
            "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
            "    <dc:identifier id=\"id\">urn:skyfold:demo:" +
                t +
                "</dc:identifier>\n"
                "    <dc:title>" +
                t + "</dc:title>\n    <dc:creator>" + a +
                "</dc:creator>\n"
                "    <dc:language>zh</dc:language>\n"
                "    <meta property=\"dcterms:modified\">2026-01-01T00:00:00Z</meta>\n"
                "  </metadata>\n"
                "  <manifest>\n"
                "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
                "    <item id=\"c1\" href=\"chapter1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
                "  </manifest>\n  <spine><itemref idref=\"c1\"/></spine>\n</package>\n");
    zip.add("OEBPS/nav.xhtml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
            "<head><title>" +
                t +
                "</title></head>\n<body><nav epub:type=\"toc\"><ol>"
                "<li><a href=\"chapter1.xhtml\">" +
                t + "</a></li></ol></nav></body>\n</html>\n");
    zip.add("OEBPS/chapter1.xhtml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head><title>" +
                t +
                "</title></head>\n"
                "<body><h1>" +
                t + "</h1><p>" + xmlEscape(chapterText) + "</p></body>\n</html>\n");
    return zip.finish();
}

std::string demoDocx(std::string_view paragraph) {
    ZipWriter zip;
    // These three parts form a minimal package: the content types part declares the main
    // document's type, and the root relationships part points at word/document.xml.
    zip.add("[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
            "</Types>");
    zip.add("_rels/.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"word/document.xml\"/></Relationships>");
    zip.add("word/document.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
            "<w:body><w:p><w:r><w:t>" +
                xmlEscape(paragraph) + "</w:t></w:r></w:p></w:body></w:document>");
    return zip.finish();
}

}  // namespace skyfold::emulator
