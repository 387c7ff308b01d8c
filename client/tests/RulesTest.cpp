// The list's enabling and label rules, the size texts and the toolbar's pixel processors, as
// tables of the cases that decide them.
#include <gtest/gtest.h>

#include <QImage>

#include "client/FileSizeText.h"
#include "client/KnownExtensions.h"
#include "client/MainFrame.h"
#include "client/OperationStates.h"
#include "client/ToolbarImages.h"

using namespace kdl;

namespace {

// The flags as a string in table order: o v s S Q x p P X e E F t d r w c (upper-case when on).
std::string Flags(const OperationFlags& f)
{
    // Each pair couples a flag with its letter. The result has one character per pair, in this
    // order, upper-case when the flag is on, so a table row reads as a 17-letter mask.
    const std::pair<bool, char> all[] = {
        {f.open, 'a'}, {f.viewFile, 'v'}, {f.selectAll, 't'}, {f.remove, 'r'}, {f.secureDelete, 'w'},
        {f.encrypt, 'c'}, {f.protect, 'p'}, {f.timeStamp, 'm'}, {f.sign, 'f'}, {f.qualifiedSign, 'q'},
        {f.signEncrypt, 'e'}, {f.qualifiedSignEncrypt, 'k'}, {f.xmlSign, 'x'}, {f.xmlQualifiedSign, 'y'},
        {f.pdfSign, 'd'}, {f.pdfQualifiedSign, 'g'}, {f.decryptVerify, 'z'}};
    std::string out;
    // For example, open on and viewFile off start the string with "Av".
    for (const auto& [on, letter] : all) out += on ? char(toupper(letter)) : letter;
    return out;
}

// Each row passes SetOperationStates the selection state, whether the document is shown, whether a
// folder is among the rows, the kind and the row count. The whole mask is then compared, so one
// row checks every flag at once.
TEST(OperationStatesTest, TheEnablingTable)
{
    struct Case {
        const char* what;
        int selection;
        bool shown, folder;
        int kind, count;
        const char* flags;  // a v t r w c p m f q e k x y d g z
    };
    // Reading a row: "one signed file shown" (kind 1, count 1) turns on V, R, W, C, P and M, the
    // four signing letters F Q E K, and Z. The XML and PDF letters stay off. Hiding the document
    // turns F Q E K off again, as the enveloped row shows.
    const Case cases[] = {
        {"empty list", LIST_EMPTY, false, false, 0, 0, "Avtrwcpmfqekxydgz"},
        {"nothing selected", NOTHING_SELECTED, false, false, 0, 0, "AvTrwcpmfqekxydgz"},
        {"a folder and a file", ROWS_SELECTED, true, true, 1, 2, "AvTRWCPMfqekxydgz"},
        {"one plain file not shown", ROWS_SELECTED, false, false, 0, 1, "aVtRWCPMfqekxydgz"},
        {"one plain file shown", ROWS_SELECTED, true, false, 0, 1, "aVtRWCPMFQEKxydgz"},
        {"one signed file shown", ROWS_SELECTED, true, false, 1, 1, "aVtRWCPMFQEKxydgZ"},
        {"one enveloped file not shown", ROWS_SELECTED, false, false, 2, 1, "aVtRWCPMfqekxydgZ"},
        {"one XML shown", ROWS_SELECTED, true, false, 4, 1, "aVtRWCPMFQEKXYdgz"},
        {"one signed XML shown", ROWS_SELECTED, true, false, 5, 1, "aVtRWCPMFQEKXYdgz"},
        {"one PDF shown", ROWS_SELECTED, true, false, 6, 1, "aVtRWCPMFQEKxyDGz"},
        {"one signed PDF not shown", ROWS_SELECTED, false, false, 7, 1, "aVtRWCPMfqekxydgZ"},
        {"two signed files", ROWS_SELECTED, true, false, 1, 2, "avtRWCPMFQEKxydgz"},
    };
    for (const Case& c : cases) {
        OperationFlags flags;
        SetOperationStates(flags, c.selection, c.shown, c.folder, c.kind, c.count);
        EXPECT_EQ(Flags(flags), c.flags) << c.what;
    }
    // Enabled maps command ids onto the flags: with one shown signed file the sign and encrypt
    // menus are on, and the XML sign command is off.
    OperationFlags flags;
    SetOperationStates(flags, ROWS_SELECTED, true, false, 1, 1);
    EXPECT_TRUE(flags.Enabled(CMD_SIGN_MENU));
    EXPECT_TRUE(flags.Enabled(CMD_ENCRYPT_MENU));
    EXPECT_FALSE(flags.Enabled(CMD_XML_SIGN));
    // Enabled reports true for an id that none of the flags governs.
    EXPECT_TRUE(flags.Enabled(10081));  // not the list's
}

TEST(OperationStatesTest, KindsOfAMultipleSelection)
{
    struct Case {
        QList<int> kinds;
        int common;
        bool allOne, xml, pdf;
    };
    // In these rows commonKind is the first kind ({0, 6} gives 0, {6, 0, 6} gives 6), and -1 when
    // there are none. allOfOneKind needs every kind to be equal. Plain signing is always on; the
    // XML pair is on only for all-4 rows and the PDF pair only for all-6 rows.
    const Case cases[] = {
        {{1, 1}, 1, true, false, false},
        {{4, 4, 4}, 4, true, true, false},
        {{6, 6}, 6, true, false, true},
        {{0, 6}, 0, false, false, false},
        {{6, 0, 6}, 6, false, false, false},
        {{4, 1, 4}, 4, false, false, false},
        {{}, -1, false, false, false},
    };
    for (const Case& c : cases) {
        const KindSummary summary = SummariseKinds(c.kinds);
        EXPECT_EQ(summary.commonKind, c.common);
        EXPECT_EQ(summary.allOfOneKind, c.allOne);
        OperationFlags flags;
        ApplyMultipleSelection(flags, summary);
        EXPECT_TRUE(flags.sign && flags.qualifiedSign);
        EXPECT_EQ(flags.xmlSign && flags.xmlQualifiedSign, c.xml);
        EXPECT_EQ(flags.pdfSign && flags.pdfQualifiedSign, c.pdf);
    }
    // Kinds 0 and 4 to 7 count as plain; 1, 2 and 3 do not.
    for (int kind = 0; kind <= 7; ++kind) EXPECT_EQ(IsPlainKind(kind), kind == 0 || kind >= 4) << kind;
}

TEST(OperationStatesTest, LabelsFollowTheSelectionAndTheBasketRule)
{
    struct Case {
        int menu, command;
        bool multiple;
        SignFamily family;
        int text;
    };
    // LabelString chooses a text id from the menu, the command, whether several rows are selected
    // and the sign family. A result of 0 means no label for that combination, as for the 10228
    // menu with a single qualified sign, or for encryption.
    const Case cases[] = {
        {10013, CMD_SIGN, true, SignFamily::Plain, 287},
        {10013, CMD_PDF_QUALIFIED_SIGN, true, SignFamily::Plain, 292},
        {10228, CMD_SIGN, true, SignFamily::Plain, 293},
        {10228, CMD_PDF_SIGN, true, SignFamily::Plain, 295},
        {10235, CMD_XML_QUALIFIED_SIGN, true, SignFamily::Plain, 297},
        {10013, CMD_SIGN, false, SignFamily::CounterSign, 299},
        {10013, CMD_SIGN, false, SignFamily::Parallel, 300},
        {10228, CMD_SIGN, false, SignFamily::Plain, 301},
        {10235, CMD_QUALIFIED_SIGN, false, SignFamily::Parallel, 303},
        {10013, CMD_QUALIFIED_SIGN, false, SignFamily::Plain, 304},
        {10013, CMD_XML_SIGN, false, SignFamily::Plain, 305},
        {10235, CMD_PDF_QUALIFIED_SIGN, false, SignFamily::Plain, 308},
        {10228, CMD_QUALIFIED_SIGN, false, SignFamily::Plain, 0},
        {10013, CMD_ENCRYPT, true, SignFamily::Plain, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(LabelString(c.menu, c.command, c.multiple, c.family), c.text) << c.command;
    // The match ignores case and position: "BASKET" at the end and "Basket" at the start are both
    // found.
    EXPECT_TRUE(NamesBasket(QStringLiteral("Firma (BASKET)")));
    EXPECT_TRUE(NamesBasket(QStringLiteral("Basket di firma")));
    EXPECT_FALSE(NamesBasket(QStringLiteral("Firma")));
}

TEST(FileSizeTextTest, DecimalThresholdsBinaryDivisions)
{
    // The unit changes at decimal thresholds, but the value is divided by 1024 and rounded up. So
    // 1000 bytes gives 1 KB, 1025/1024 ≈ 1.001 gives 2 KB and 999999/1024 ≈ 976.6 gives 977 KB.
    // 1e6/1048576 ≈ 0.95 gives 1 MB. 1e15 lies past the TB range and gives an empty text.
    const std::pair<double, const char*> cases[] = {
        {0, "0 Bytes"},          {999, "999 Bytes"},      {1000, "1 KB"},
        {1025, "2 KB"},          {999999, "977 KB"},      {1e6, "1 MB"},
        {1048576, "1 MB"},       {5368709120.0, "5 GB"},  {1e12, "1 TB"},
        {1e15, ""},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(FormatFileSize(size).toStdString(), text) << size;
}

TEST(ToolbarImagesTest, HlsConversionsWithTheValuesGiven)
{
    struct Case {
        uint8_t r, g, b;
        float hue, saturation, lightness;
    };
    // Hue is in degrees, and pure red reads 360 rather than 0. Lightness is (max + min) / 510, so
    // grey 128 gives 256/510 ≈ 0.502, with hue and saturation both 0.
    const Case cases[] = {
        {255, 0, 0, 360.0f, 1.0f, 0.5f},
        {255, 255, 0, 60.0f, 1.0f, 0.5f},
        {0, 0, 255, 240.0f, 1.0f, 0.5f},
        {255, 0, 255, 300.0f, 1.0f, 0.5f},
        {128, 128, 128, 0.0f, 0.0f, 128.0f * 2 / 510},
    };
    for (const Case& c : cases) {
        CHlsColor colour(c.r, c.g, c.b);
        EXPECT_FLOAT_EQ(colour.GetHue(), c.hue);
        EXPECT_FLOAT_EQ(colour.GetSaturation(), c.saturation);
        EXPECT_FLOAT_EQ(colour.GetLightness(), c.lightness);
        // Setting the lightness to its own value recomputes RGB, so each row also checks that the
        // round trip gives back the exact channels.
        colour.SetLightness(colour.GetLightness());  // back through HLS to RGB
        EXPECT_EQ(colour.GetRed(), c.r);
        EXPECT_EQ(colour.GetGreen(), c.g);
        EXPECT_EQ(colour.GetBlue(), c.b);
    }
    CHlsColor red(255, 0, 0);
    // Lightness moves by exactly the amount added: 0.5 + 0.04 reads back as 0.54.
    red.SetLightness(red.GetLightness() + 0.04f);
    EXPECT_FLOAT_EQ(red.GetLightness(), 0.54f);
}

TEST(ToolbarImagesTest, ProcessorsAndLayout)
{
    // Four entries with only the second true give three origins on row 3. The gaps are 61 and then
    // 55, so the true entry widens the gap after the first button.
    EXPECT_EQ(ButtonLayout({false, true, false, false}), (QList<QPoint>{{3, 3}, {64, 3}, {119, 3}}));
    // GreyPixel writes one grey value into all three channels: 76 for pure red, and 125 for (200,
    // 100, 50).
    EXPECT_EQ(qRed(GreyPixel(qRgb(255, 0, 0))), 76);
    EXPECT_EQ(GreyPixel(qRgb(200, 100, 50)), qRgb(125, 125, 125));
    // Lightening cannot take white past full lightness. Black moves to 0.04 × 255 ≈ 10 in each
    // channel.
    EXPECT_EQ(LighterPixel(qRgb(255, 255, 255), 0.04f), qRgb(255, 255, 255));
    EXPECT_EQ(LighterPixel(qRgb(0, 0, 0), 0.04f), qRgb(10, 10, 10));

    // A strip of three images; the mask pixel at (50, 10) takes the background under it.
    QImage strip(3 * BUTTON_IMAGE_WIDTH, BUTTON_IMAGE_WIDTH, QImage::Format_RGB32);
    // Every pixel but the mask pixel has the colour that GreyPixel turns into 125, so the Disabled
    // check below has a known result.
    strip.fill(qRgb(200, 100, 50));
    strip.setPixel(50, 10, MASK_COLOUR);
    QImage background(300, 64, QImage::Format_RGB32);
    background.fill(qRgb(1, 2, 3));
    background.setPixel(66, 13, qRgb(9, 8, 7));
    // The expected (66, 13) is the background point where the strip's pixel (50, 10) falls under
    // its button's origin from the layout. A wrong origin would read the background's (1, 2, 3)
    // instead.
    const MaskFill fill{background, ButtonLayout({false, true, false, false})};
    for (ImageKind kind : {ImageKind::Normal, ImageKind::Disabled, ImageKind::Hot}) {
        EXPECT_EQ(ProcessStrip(strip, kind, fill).pixel(50, 10), qRgb(9, 8, 7));
        // Without a background the mask colour becomes fully transparent, for every image kind.
        EXPECT_EQ(qAlpha(ProcessStrip(strip, kind).pixel(50, 10)), 0);  // no background: transparent
    }
    // Only Disabled greys the strip; Normal leaves pixels that are not the mask colour as they
    // were.
    EXPECT_EQ(ProcessStrip(strip, ImageKind::Disabled).pixel(0, 0), qRgb(125, 125, 125));
    EXPECT_EQ(ProcessStrip(strip, ImageKind::Normal).pixel(0, 0), qRgb(200, 100, 50));
}

// The hover images are the strip as it is: no lightening, and the colour of the bitmap data's
// first pixel (bottom-left) transparent.
TEST(ToolbarImagesTest, HoverImagesAreTheStripAsItIs)
{
    QImage strip(2 * BUTTON_IMAGE_WIDTH, BUTTON_IMAGE_WIDTH, QImage::Format_RGB32);
    strip.fill(qRgb(200, 100, 50));
    // This grey sits at the bottom-left, the bitmap data's first pixel, so it becomes the
    // transparent colour. The same grey at (60, 7) loses its alpha too, while MASK_COLOUR at (61,
    // 7) keeps its value, unlike in ProcessStrip.
    strip.setPixel(0, BUTTON_IMAGE_WIDTH - 1, qRgb(192, 192, 192));
    strip.setPixel(60, 7, qRgb(192, 192, 192));
    strip.setPixel(61, 7, MASK_COLOUR);
    const QImage hover = HoverStrip(strip);
    EXPECT_EQ(hover.pixel(5, 5), qRgb(200, 100, 50));
    EXPECT_EQ(hover.pixel(61, 7), MASK_COLOUR);
    EXPECT_EQ(qAlpha(hover.pixel(60, 7)), 0);
    EXPECT_EQ(qAlpha(hover.pixel(0, BUTTON_IMAGE_WIDTH - 1)), 0);
}

TEST(KnownExtensionsTest, TheFirstKnownPartOfTheNameOnly)
{
    // Only the file name is searched, and matches are lower-cased. "/home/a.pdf/contratto.p7m"
    // finds nothing because the .pdf belongs to a folder, and "x.p7m" has no known part. A bare
    // "txt" and "a..xml" still match.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/Offer.PDF.p7m", ".pdf"}, {"x.p7m", ""}, {"/d/x.DOCX.p7m", ".docx"}, {"Letter.Jpeg.p7m", ".jpeg"},
        {"/home/a.pdf/contratto.p7m", ""}, {"txt", ".txt"}, {"a..xml", ".xml"},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(FindKnownExtension(path).toStdString(), extension) << path;
}

TEST(MainFrameTest, TheManualLiesBesideTheInstallation)
{
    // Under a plugins tree the manual is found beside the plugins folder, three levels above the
    // program's folder. Elsewhere it sits beside the program's own folder.
    EXPECT_EQ(CMainFrame::ManualPath("/opt/lumadex/lib/lumadex/plugins/other/KDL"),
              "/opt/lumadex/lib/lumadex/Manuale/index.htm");
    EXPECT_EQ(CMainFrame::ManualPath("/home/Ugo/Build/KDL"), "/home/Ugo/Build/Manuale/index.htm");
}

}  // namespace
