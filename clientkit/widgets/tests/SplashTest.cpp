// The waiting splash and its animated picture: one splash however often it is started, shown and
// hidden from any thread, not closed by the user; GIF frames with their delays and disposal.
#include <gtest/gtest.h>

#include <QDialog>
#include <QKeyEvent>

#include "clientkit/widgets/PictureEx.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"

namespace dd = dialogdriver;
using clientkit::CPictureEx;

namespace {

// A 4 x 4 GIF of two-colour frames (index 0 black, 1 white), each one pixel at (x, y).
struct GifFrame {
    int x, y, colour, delay, disposal;
};

QByteArray Gif(const std::vector<GifFrame>& frames)
{
    QByteArray gif("GIF89a");
    gif += QByteArray::fromHex("0400" "0400" "80" "01" "00" "000000" "ffffff");
    for (const GifFrame& f : frames) {
        gif += QByteArray::fromHex("21f904");
        gif += char(f.disposal << 2);
        gif += char(f.delay & 0xff);
        gif += char(f.delay >> 8);
        gif += QByteArray::fromHex("0000");
        gif += char(0x2c);
        gif += char(f.x) + QByteArray(1, 0) + char(f.y) + QByteArray(1, 0);
        gif += QByteArray::fromHex("0100" "0100" "00");
        // LZW, code size 2: clear, the colour index, end.
        gif += QByteArray::fromHex(f.colour ? "02024c0100" : "0202440100");
    }
    gif += ';';
    return gif;
}

class SplashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }
    void TearDown() override
    {
        clientkit::StartWaitingSplash(false);
        dd::WaitUntil([] { return clientkit::WaitingSplashWindow() == nullptr; });
    }
    static int Splashes()
    {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("WaitingSplash")) ++n;
        return n;
    }
};

TEST_F(SplashTest, StartingTwiceGivesOneSplashHiddenUntilShown)
{
    clientkit::StartWaitingSplash(true);
    clientkit::StartWaitingSplash(true);
    ASSERT_TRUE(dd::WaitUntil([] { return clientkit::WaitingSplashWindow() != nullptr; }));
    dd::OnGui([] {});  // both starts have been handled
    bool visible = true;
    int splashes = 0;
    dd::OnGui([&] {
        visible = clientkit::WaitingSplashWindow()->isVisible();
        splashes = Splashes();
    });
    EXPECT_FALSE(visible);
    EXPECT_EQ(splashes, 1);

    clientkit::ShowWaitingSplash(true);
    dd::Dialog splash = dd::WaitForDialog("WaitingSplash");
    ASSERT_TRUE(splash);
    // Enter, Escape and a close request leave it open.
    dd::OnGui([&] {
        for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(splash.data(), &press);
        }
        splash->close();
    });
    dd::OnGui([&] { EXPECT_TRUE(splash->isVisible()); });

    clientkit::ShowWaitingSplash(false);
    EXPECT_TRUE(dd::WaitForClosed(splash));
    clientkit::StartWaitingSplash(false);
    EXPECT_TRUE(dd::WaitUntil([] { return clientkit::WaitingSplashWindow() == nullptr && Splashes() == 0; }));
    clientkit::ShowWaitingSplash(true);  // none runs: nothing happens
    dd::OnGui([] { EXPECT_EQ(Splashes(), 0); });
}

TEST_F(SplashTest, SplashPlaysTheLibraryAnimation)
{
    clientkit::StartWaitingSplash(true);
    ASSERT_TRUE(dd::WaitUntil([] { return clientkit::WaitingSplashWindow() != nullptr; }));
    dd::OnGui([] {
        CPictureEx* picture = clientkit::WaitingSplashPicture();
        ASSERT_NE(picture, nullptr);
        EXPECT_GT(picture->GetAnimationFrames(), 1);
        EXPECT_TRUE(picture->IsAnimating());
    });
}

TEST(PictureEx, FrameDelayRule)
{
    const std::pair<int, int> cases[] = {{-1, 100}, {0, 100}, {3, 100}, {4, 100}, {5, 50}, {50, 500}};
    for (auto [delay, ms] : cases) EXPECT_EQ(CPictureEx::FrameDelayMs(delay), ms) << delay;
}

TEST(PictureEx, FramesCarryTheirDelaysAndDisposalIsApplied)
{
    ASSERT_TRUE(widgettest::StartWidgets());
    dd::OnGui([] {
        CPictureEx picture;
        ASSERT_TRUE(picture.Load(Gif({{0, 0, 1, 3, 0}, {0, 0, 0, 50, 3}, {1, 1, 0, 10, 0}})));
        ASSERT_EQ(picture.GetAnimationFrames(), 3);
        EXPECT_EQ(picture.Frames()[0].delay, 3);
        EXPECT_EQ(picture.Frames()[1].delay, 50);
        EXPECT_EQ(picture.Frames()[1].disposal, 3);
        EXPECT_EQ(picture.GetPictureSize(), QSize(4, 4));
        const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0);
        EXPECT_EQ(picture.Step(), 100);  // frame 0 drawn, delay 3 gives 100 ms
        EXPECT_EQ(picture.Surface().pixel(0, 0), white);
        EXPECT_EQ(picture.Step(), 0);
        EXPECT_EQ(picture.Step(), 500);  // frame 1 over it
        EXPECT_EQ(picture.Surface().pixel(0, 0), black);
        picture.Step();  // disposal 3: what was under frame 1 is back
        EXPECT_EQ(picture.Surface().pixel(0, 0), white);
    });
}

TEST(PictureEx, StillAndBrokenPictures)
{
    ASSERT_TRUE(widgettest::StartWidgets());
    dd::OnGui([] {
        CPictureEx picture;
        ASSERT_TRUE(picture.Load(Gif({{1, 1, 1, 10, 0}})));
        EXPECT_EQ(picture.GetAnimationFrames(), 0);  // one image: a still picture
        EXPECT_TRUE(picture.StartAnimation());
        EXPECT_FALSE(picture.IsAnimating());
        picture.StopAnimation();  // returns at once on a picture that does not play

        QByteArray noImage = Gif({});
        EXPECT_FALSE(picture.Load(noImage));
        EXPECT_FALSE(picture.Load(QByteArray("GIF89a")));
        EXPECT_FALSE(picture.Load(Gif({{0, 0, 1, 10, 0}, {0, 0, 0, 10, 0}}).left(40)));  // cut short
        EXPECT_FALSE(picture.Load(QByteArray("not a picture at all")));
    });
}

}  // namespace
