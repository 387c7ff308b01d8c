// The toolbar's normal, disabled and hot images, made from the one strip of 48-pixel button
// images by pixel processors over 32-bit images. The processors are pure functions: the toolbar
// and the tests give them the strip, the mask colour and, where wanted, the background under
// each button.
#pragma once

#include <QImage>
#include <QList>
#include <QPoint>

#include <cstdint>

namespace kdl {

// A colour with lazily converted RGB and HLS forms, in single precision. Red has hue 360.
class CHlsColor {
public:
    CHlsColor(uint8_t red, uint8_t green, uint8_t blue);

    uint8_t GetRed();
    uint8_t GetGreen();
    uint8_t GetBlue();
    void SetRed(uint8_t value);
    void SetGreen(uint8_t value);
    void SetBlue(uint8_t value);
    float GetHue();
    float GetSaturation();
    float GetLightness();
    void SetHue(float value);
    void SetSaturation(float value);
    void SetLightness(float value);
    void SetHls(float hue, float lightness, float saturation);

private:
    void ToRgb();
    void ToHls();

    uint8_t red_, green_, blue_;
    float hue_ = 0, saturation_ = 0, lightness_ = 0;
    bool rgbValid_ = true, hlsValid_ = false;
};

inline constexpr int BUTTON_IMAGE_WIDTH = 48;
inline constexpr QRgb MASK_COLOUR = 0xFFFF00FF;  // magenta

// Where each button image lies over the toolbar: separators flagged true in the positions.
QList<QPoint> ButtonLayout(const QList<bool>& separators);

// What a mask pixel becomes: the background pixel under it (background and layout given), or
// transparency (a null background) so that whatever the toolbar paints shows through.
struct MaskFill {
    QImage background;
    QList<QPoint> layout;
};

enum class ImageKind { Normal, Disabled, Hot };

// The processed strip (ARGB32). Hot images get lightness change 0.04.
QImage ProcessStrip(const QImage& strip, ImageKind kind, const MaskFill& fill = {});

// The hover images the frame puts over the toolbar's own: the strip as it is, with the colour of
// the first pixel of its bitmap data (the bottom-left one of a bottom-up bitmap) transparent.
QImage HoverStrip(const QImage& strip);

// One pixel's processing for a pixel that is not the mask colour.
QRgb GreyPixel(QRgb pixel);
QRgb LighterPixel(QRgb pixel, float change);

}  // namespace kdl
