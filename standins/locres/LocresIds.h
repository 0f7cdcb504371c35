// Resource ids of the stand-in localized resource library (tests use them too).
#pragma once

#define IDS_LOCRES_GREETING 101
#define IDS_LOCRES_PRODUCT 102
#define IDI_LOCRES_APP 201
// Sizes of the icon in each language, so a test can tell which one it got.
#define LOCRES_ICON_SIZE_ENGLISH 16
#define LOCRES_ICON_SIZE_GERMAN 32
// Colours (0xRRGGBB) of the icon in each language.
#define LOCRES_ICON_COLOUR_ENGLISH 0xFF0000
#define LOCRES_ICON_COLOUR_GERMAN 0x0000FF
