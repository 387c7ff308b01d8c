/*
 * Makes the toolbar's normal, disabled and hot images by rewriting a strip pixel by pixel. Pixels
 * of the mask colour become transparent or the background under their button, and other pixels are
 * kept opaque, greyed or lightened. Lightening goes through CHlsColor, which holds an RGB form and
 * an HLS form, each with its own validity flag. Getters convert from the valid side on demand;
 * setters convert first, then mark the other side stale. HoverStrip stands apart: it takes its
 * mask colour from the strip's bottom-left pixel rather than MASK_COLOUR, making mask pixels fully
 * transparent and every other pixel opaque.
 */
#include "client/ToolbarImages.h"

#include <algorithm>

namespace kdl {

namespace {

constexpr float HOT_LIGHTNESS_CHANGE = 0.04f;

// Piecewise-linear ramp between m1 and m2 around the hue circle; h is wrapped by at most one turn,
// which covers the plus and minus 120 offsets ToRgb adds to a hue in [0, 360].
float HueValue(float m1, float m2, float h)
{
    if (h > 360.0f) h -= 360.0f;
    if (h < 0.0f) h += 360.0f;
    if (h < 60.0f) return m1 + (m2 - m1) * h / 60.0f;
    if (h < 180.0f) return m2;
    if (h < 240.0f) return m1 + (m2 - m1) * (240.0f - h) / 60.0f;
    return m1;
}

uint8_t Component(float value)
{
    // Truncates rather than rounds: 0.5 gives 127.
    return uint8_t(float(value * 255.0f));
}

}  // namespace

CHlsColor::CHlsColor(uint8_t red, uint8_t green, uint8_t blue) : red_(red), green_(green), blue_(blue) {}

void CHlsColor::ToHls()
{
    if (hlsValid_) return;
    const float r = red_, g = green_, b = blue_;
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    // Lightness is the mean of max and min over 255, hence 510 = 2 × 255.
    lightness_ = (max + min) / 510.0f;
    if (max == min) {
        saturation_ = hue_ = 0.0f;
    } else {
        const float delta = max - min;
        saturation_ = lightness_ <= 0.5f ? delta / (max + min) : delta / (510.0f - (max + min));
        const float rc = (max - r) / delta, gc = (max - g) / delta, bc = (max - b) / delta;
        // The three tests are not chained, so on a tie the later channel wins: (255,255,0) first
        // gets 420 from red, then 60 from green. Pure red gives (1 + 6 − 1) × 60 = 360, which the
        // wrap below leaves as it is.
        if (r == max) hue_ = (bc + 6.0f - gc) * 60.0f;
        if (g == max) hue_ = (rc + 2.0f - bc) * 60.0f;
        if (b == max) hue_ = (gc + 4.0f - rc) * 60.0f;
        if (hue_ > 360.0f) hue_ -= 360.0f;
    }
    hlsValid_ = true;
}

void CHlsColor::ToRgb()
{
    if (rgbValid_) return;
    if (saturation_ == 0.0f) {
        // Without saturation all three channels equal the lightness, truncated to a byte.
        red_ = green_ = blue_ = Component(lightness_);
    } else {
        const float m2 = lightness_ <= 0.5f ? lightness_ * (1.0f + saturation_)
                                            : lightness_ + saturation_ - lightness_ * saturation_;
        const float m1 = 2.0f * lightness_ - m2;
        // Pure red (lightness 0.5, saturation 1) gives m2 1 and m1 0; red reads hue 480, wrapped
        // to 120, giving 1 and so 255, while green reads 360 and blue 240, both m1 and so 0.
        red_ = Component(HueValue(m1, m2, hue_ + 120.0f));
        green_ = Component(HueValue(m1, m2, hue_));
        blue_ = Component(HueValue(m1, m2, hue_ - 120.0f));
    }
    rgbValid_ = true;
}

uint8_t CHlsColor::GetRed() { ToRgb(); return red_; }
uint8_t CHlsColor::GetGreen() { ToRgb(); return green_; }
uint8_t CHlsColor::GetBlue() { ToRgb(); return blue_; }
// Converts first so the two untouched channels are current before the HLS form is marked stale.
void CHlsColor::SetRed(uint8_t value) { ToRgb(); red_ = value; hlsValid_ = false; }
void CHlsColor::SetGreen(uint8_t value) { ToRgb(); green_ = value; hlsValid_ = false; }
void CHlsColor::SetBlue(uint8_t value) { ToRgb(); blue_ = value; hlsValid_ = false; }
float CHlsColor::GetHue() { ToHls(); return hue_; }
float CHlsColor::GetSaturation() { ToHls(); return saturation_; }
float CHlsColor::GetLightness() { ToHls(); return lightness_; }
// Converts first so the two untouched HLS values are current before the RGB form is marked stale.
void CHlsColor::SetHue(float value) { ToHls(); hue_ = value; rgbValid_ = false; }
void CHlsColor::SetSaturation(float value) { ToHls(); saturation_ = value; rgbValid_ = false; }
void CHlsColor::SetLightness(float value) { ToHls(); lightness_ = value; rgbValid_ = false; }

void CHlsColor::SetHls(float hue, float lightness, float saturation)
{
    // Sets all three at once without converting, so any RGB set before is dropped.
    hue_ = hue;
    lightness_ = lightness;
    saturation_ = saturation;
    hlsValid_ = true;
    rgbValid_ = false;
}

QList<QPoint> ButtonLayout(const QList<bool>& separators)
{
    QList<QPoint> layout;
    // Buttons sit 55 apart from x 3, all at y 3, and each separator adds 6: {false, true, false}
    // gives (3,3) and (64,3).
    int x = 3;
    for (const bool separator : separators) {
        if (separator) {
            x += 6;
        } else {
            layout.append(QPoint(x, 3));
            x += 55;
        }
    }
    return layout;
}

QRgb GreyPixel(QRgb pixel)
{
    // Integer weights 1:6:3 over 10, with alpha forced to 255: pure red gives 765 / 10 = 76.
    const int grey = (qBlue(pixel) + 6 * qGreen(pixel) + 3 * qRed(pixel)) / 10;
    return qRgba(grey, grey, grey, 255);
}

QRgb LighterPixel(QRgb pixel, float change)
{
    CHlsColor colour(qRed(pixel), qGreen(pixel), qBlue(pixel));
    const float lightness = colour.GetLightness();
    // Setting only when the limit is not already reached leaves the RGB form valid otherwise, so a
    // white pixel under a positive change returns its exact bytes; the new lightness is clamped to
    // [0, 1].
    if (change > 0 && lightness < 1.0f) colour.SetLightness(std::min(1.0f, lightness + change));
    else if (change < 0 && lightness > 0.0f) colour.SetLightness(std::max(0.0f, lightness + change));
    return qRgba(colour.GetRed(), colour.GetGreen(), colour.GetBlue(), 255);
}

QImage ProcessStrip(const QImage& strip, ImageKind kind, const MaskFill& fill)
{
    // RGB32 gives every row as 32-bit QRgb values whatever the strip's format; only the low 24
    // bits are compared against the mask.
    const QImage source = strip.convertToFormat(QImage::Format_RGB32);
    QImage out(source.size(), QImage::Format_ARGB32);
    const QImage background = fill.background.isNull() ? QImage() : fill.background.convertToFormat(QImage::Format_RGB32);
    const QRgb mask = MASK_COLOUR & 0xFFFFFF;
    for (int y = 0; y < source.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        QRgb* dest = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            const QRgb pixel = in[x];
            if ((pixel & 0xFFFFFF) == mask) {
                // The strip may hold more images than the layout has buttons: those stay clear.
                const int button = x / BUTTON_IMAGE_WIDTH;
                dest[x] = 0;
                if (!background.isNull() && button < fill.layout.size()) {
                    // The pixel's offset inside its 48-wide image is added to its button's place:
                    // x 50 falls in button 1, which at (58,3) reads background (60, 3 + y).
                    const QPoint at = fill.layout[button] + QPoint(x % BUTTON_IMAGE_WIDTH, y);
                    // Points outside the background leave the pixel transparent.
                    if (background.valid(at)) dest[x] = background.pixel(at) | 0xFF000000;
                }
                continue;
            }
            switch (kind) {
            case ImageKind::Normal: dest[x] = pixel | 0xFF000000; break;
            case ImageKind::Disabled: dest[x] = GreyPixel(pixel); break;
            case ImageKind::Hot: dest[x] = LighterPixel(pixel, HOT_LIGHTNESS_CHANGE); break;
            }
        }
    }
    return out;
}

QImage HoverStrip(const QImage& strip)
{
    QImage out = strip.convertToFormat(QImage::Format_ARGB32);
    // A null image has no pixel to read the mask colour from.
    if (out.isNull()) return out;
    // QImage rows run top-down, so this is the bottom-left pixel.
    const QRgb mask = out.pixel(0, out.height() - 1) & 0xFFFFFF;
    for (int y = 0; y < out.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) line[x] = (line[x] & 0xFFFFFF) == mask ? 0 : line[x] | 0xFF000000;
    }
    return out;
}

}  // namespace kdl
