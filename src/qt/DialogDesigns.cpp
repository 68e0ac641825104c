#include "qt/DialogDesigns.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tarvel {
namespace {

// The option-byte forms gather their lists by the byte or area they edit.
const std::vector<DialogGroup> kSc9xGroups = {
    {"加密字节", {"ComBoxROP"}},
    {"配置字节 A", {"ComBoxLVRS", "ComBoxDLVR", "ComBoxDRST", "ComBoxSCLK", "ComBoxEXTL", "ComBoxWDTE"}},
    {"配置字节 B", {"ComBoxLDSZ", "ComBoxIAP", "ComBoxJTAG", "ComBoxOPBL", "ComBoxVREF"}},
};

const std::vector<DialogDesign> kDesigns = {
    {"TSC95XxOpbForm", kSc9xGroups},
    {"TSC92XxOpbForm", kSc9xGroups},
    {"TZ51FxCfgOpbF",
     {{"Option Byte H", {"ComBoxROP", "ComBoxHLCK", "ComBoxRSTB"}}, {"Option Byte L", {"ComBoxPAEN", "ComBoxPASS"}}}},
    {"TCfgAbovOpbF",
     {{"Option Byte H", {"ComBoxCRP", "ComBoxCWP", "ComBoxVAP", "ComBoxRSTP"}},
      {"Option Byte L", {"ComBoxSAWP", "ComBoxSSAWP"}}}},
    {"TCfgChipOnXxF",
     {{"配置字节 0", {"ComBoxWDT", "ComBoxRST", "ComBoxLVR", "ComBoxCP"}}, {"配置字节 1", {"ComboxSWR", "ComBoxDBG"}}}},
    // The two words of the configuration area are panels of their own already (RadioGrpEncry, RadioGrpCpMod).
    {"THC8AT3XCfgFRM",
     {{"选项字节", {"ComBoxRSTS", "ComBoxRSTTM", "ComBoxBORV", "ComBoxWDTE"}},
      {"第二复位向量", {"ComBoxRVCFG"}},
      {"密码", {"EditPSWN", "EditPSWO"}}}},
    {"TConfigSNForm", {{nullptr, {"RadioGrpSN", "RadioGroupFM"}}}},
    {"TAboutForm", {}, true},
};

}  // namespace

const DialogDesign* DesignOf(std::string_view formName) {
  for (const DialogDesign& d : kDesigns)
    if (d.form == formName) return &d;
  return nullptr;
}

QPixmap ProgramPicture(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 96.0, size / 96.0);  // drawn on a 96-unit square

  // A blue tile.
  QLinearGradient sky(0, 0, 0, 96);
  sky.setColorAt(0, QColor(0x3A, 0x7B, 0xD5));
  sky.setColorAt(1, QColor(0x1B, 0x3F, 0x7A));
  p.setPen(Qt::NoPen);
  p.setBrush(sky);
  p.drawRoundedRect(QRectF(2, 2, 92, 92), 14, 14);

  // A green socket board under the chip.
  p.setBrush(QColor(0x2F, 0x8F, 0x4E));
  p.drawRoundedRect(QRectF(14, 20, 68, 60), 6, 6);

  // The chip: a dark body with seven pins a side and the notch of pin 1.
  p.setBrush(QColor(0xC8, 0xCD, 0xD3));
  for (int i = 0; i < 7; ++i) {
    const double y = 28 + i * 7;
    p.drawRect(QRectF(22, y, 8, 3.5));
    p.drawRect(QRectF(66, y, 8, 3.5));
  }
  p.setBrush(QColor(0x26, 0x28, 0x2C));
  p.drawRoundedRect(QRectF(29, 24, 38, 54), 3, 3);
  p.setBrush(QColor(0x44, 0x47, 0x4D));
  p.drawEllipse(QPointF(48, 24), 5, 5);
  p.setBrush(QColor(0x70, 0x74, 0x7A));
  p.drawEllipse(QPointF(36, 31), 2, 2);

  // A bolt of yellow: the chip being written.
  QPainterPath bolt;
  bolt.moveTo(54, 30);
  bolt.lineTo(40, 53);
  bolt.lineTo(49, 53);
  bolt.lineTo(43, 72);
  bolt.lineTo(58, 47);
  bolt.lineTo(49, 47);
  bolt.closeSubpath();
  p.setBrush(QColor(0xFF, 0xD2, 0x3F));
  p.setPen(QPen(QColor(0xB8, 0x86, 0x0B), 1.2));
  p.drawPath(bolt);
  return pixmap;
}

}  // namespace tarvel
