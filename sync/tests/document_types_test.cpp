/*
 * Checks, row by row, how the extension of a path's last component is taken and lowercased, which
 * paths count as documents, and which names count as editors' or browsers' temporary files.
 */
#include "core/document_types.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace skyfold {
namespace {

TEST(DocumentTypesTest, ExtensionRulesAndAcceptance) {
    struct Case {
        const wchar_t* path;
        const wchar_t* extension;
        const wchar_t* lower;
        bool accepted;
    };
    // Only the final suffix counts: "a.tar.gz" gives ".gz". A name that starts with its only dot
    // (".bashrc", ".", "..") has no extension. A trailing dot gives ".". A dot in a folder name
    // gives nothing.
    const Case cases[] = {
        {L"/r/我的书架/Notes.TXT", L".TXT", L".txt", true},
        {L"/r/photo.JPG", L".JPG", L".jpg", true},
        {L"/r/a.tar.gz", L".gz", L".gz", false},
        {L"/r/archive.zip", L".zip", L".zip", false},
        {L"/r/README", L"", L"", false},
        {L"/r/.bashrc", L"", L"", false},
        {L"/r/.", L"", L"", false},
        {L"/r/..", L"", L"", false},
        {L"/r/dir.pdf/name", L"", L"", false},
        {L"/r/trailing.", L".", L".", false},
        {L"/r/book.AZW3", L".AZW3", L".azw3", true},
        {L"/r/image.WebP", L".WebP", L".webp", true},
        {L"/r/x.tif", L".tif", L".tif", false},
        {L"/r/x.txt.part", L".part", L".part", false},
    };
    for (const Case& c : cases) {
        // The row's index is its pointer's distance from the array start, so a failure names its
        // row.
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(fileExtension(c.path), c.extension);
        EXPECT_EQ(lowerFileExtension(c.path), c.lower);
        EXPECT_EQ(isDocumentType(c.path), c.accepted);
    }
}

TEST(DocumentTypesTest, EveryListedTypeIsAccepted) {
    for (std::wstring_view ext : DocumentExtensions) {
        EXPECT_TRUE(isDocumentType(L"/r/file" + std::wstring(ext)));
        std::wstring upper(ext);
        // Upper-casing each listed extension, for example ".pdf" to ".PDF", checks that acceptance
        // ignores case.
        for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
        EXPECT_TRUE(isDocumentType(L"/r/FILE" + upper));
    }
}

TEST(DocumentTypesTest, TemporaryNamesOfBrowsersAndEditors) {
    // The last row shows that a hidden folder does not make a file inside it temporary.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"/r/我的书架/paper.pdf.part", true},
        {L"/r/我的书架/book.epub.crdownload", true},
        {L"/r/我的书架/PAPER.PDF.PART", true},
        {L"/r/我的书架/.notes.txt.swp", true},
        {L"/r/我的书架/notes.swp", true},
        {L"/r/我的书架/~$report.docx", true},
        {L"/r/我的书架/.~lock.report.docx#", true},
        {L"/r/我的书架/upload.tmp", true},
        {L"/r/我的书架/.hidden", true},
        {L"/r/我的书架/paper.pdf", false},
        {L"/r/我的书架/report~.docx", false},
        {L"/r/我的书架/partial.txt", false},
        {L"/r/我的书架/tmp", false},
        {L"/r/.hidden/name.pdf", false},
    };
    // The path is converted to UTF-8 so a failure message shows it readably.
    for (const auto& [path, temporary] : cases) EXPECT_EQ(isTemporaryName(path), temporary) << wideToUtf8(path);
}

}  // namespace
}  // namespace skyfold
