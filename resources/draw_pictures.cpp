// Draws the program's pictures: the application icon, the step pictures and
// the strip of seventeen 16 x 16 folder-tree icons; with a second folder, also
// the application icon in the sizes of the desktop's hicolor icon theme.
//   QT_QPA_PLATFORM=offscreen build/src/desktop/kestrova-draw-pictures resources/pictures resources/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

// A new QImage holds undefined pixels, so it is filled before anything is drawn; what the painter
// leaves alone stays transparent.
QImage Blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// A folder with a coloured badge that tells its kind.
void Folder(QPainter& p, int x, QColor body) {
  // x is the left edge of a 16-pixel cell. The half-pixel coordinates centre the one-pixel outline
  // on whole pixels, which keeps it sharp under antialiasing. The tab comes first so that the body
  // covers its lower edge.
  p.setPen(QPen(body.darker(150), 1));
  p.setBrush(body.lighter(115));
  p.drawRoundedRect(QRectF(x + 1.5, 3.5, 6, 3), 1, 1);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(x + 1.5, 5.5, 13, 9), 1.2, 1.2);
}

void Badge(QPainter& p, int x, QColor colour, const std::function<void(QPainter&, QRectF)>& glyph) {
  // The badge fills the lower right 9 x 9 pixels of the cell. Its ellipse is drawn half a pixel
  // smaller on each side, so the outline ends at the cell's edge and does not run into the next
  // icon.
  const QRectF r(x + 7, 7, 9, 9);
  p.setPen(QPen(colour.darker(160), 1));
  p.setBrush(colour);
  p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
  // White pen and no brush are set before the glyph runs, so a glyph only strokes its shape and
  // the badge colour shows through. The glyph gets the full square, not the smaller ellipse.
  p.setPen(QPen(Qt::white, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  glyph(p, r);
}

QImage TreeIcons() {
  // An icon is found by its place alone: icon i starts at pixel 16 * i, so the last, 16, starts at
  // 256 in a strip 272 wide. Reordering or inserting icons changes what each number shows.
  QImage strip = Blank(17 * 16, 16);
  QPainter p(&strip);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor folder(236, 190, 80);
  auto at = [](int i) { return i * 16; };
  Folder(p, at(0), folder);
  Folder(p, at(1), folder.lighter(115));
  // 2: the store root, a stack of disks.
  {
    const int x = at(2);
    p.setPen(QPen(QColor(40, 70, 120), 1));
    // Drawn from the bottom up, with tops at 10, 6 and 2. Each disk is 6 high but only 4 apart, so
    // the later one covers the back of the one below. The lower disks are lighter, by factors of
    // 124 and 112.
    for (int k = 2; k >= 0; --k) {
      p.setBrush(QColor(70, 120, 190).lighter(100 + k * 12));
      p.drawEllipse(QRectF(x + 2, 2 + k * 4, 12, 6));
    }
  }
  // The folder must be drawn before its badge, which lies over the folder's corner.
  auto kind = [&](int i, QColor c, std::function<void(QPainter&, QRectF)> g) {
    Folder(p, at(i), folder);
    Badge(p, at(i), c, std::move(g));
  };
  kind(3, QColor(200, 60, 60), [](QPainter& q, QRectF r) {  // calendar: a grid
    q.drawRect(r.adjusted(2.5, 2.5, -2.5, -2.5));
    q.drawLine(QPointF(r.left() + 2.5, r.center().y()), QPointF(r.right() - 2.5, r.center().y()));
  });
  kind(4, QColor(60, 140, 90), [](QPainter& q, QRectF r) {  // contacts: a head
    q.drawEllipse(QPointF(r.center().x(), r.top() + 3.5), 1.3, 1.3);
    // Qt measures arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the
    // ellipse, drawn as shoulders. The rectangle reaches 3 below the badge, but the arc ends at
    // its middle, 8.5 below the badge's top.
    q.drawArc(r.adjusted(2.5, 5, -2.5, 3), 0, 180 * 16);
  });
  kind(5, QColor(120, 120, 120), [](QPainter& q, QRectF r) {  // deleted items: a cross
    q.drawLine(r.topLeft() + QPointF(3, 3), r.bottomRight() - QPointF(3, 3));
    q.drawLine(r.topRight() + QPointF(-3, 3), r.bottomLeft() + QPointF(3, -3));
  });
  kind(6, QColor(150, 100, 40), [](QPainter& q, QRectF r) {  // drafts: a pencil stroke
    q.drawLine(r.bottomLeft() + QPointF(2.5, -2.5), r.topRight() + QPointF(-2.5, 2.5));
  });
  kind(7, QColor(40, 100, 190), [](QPainter& q, QRectF r) {  // inbox: an arrow down
    // The shaft ends 2.5 above the bottom, and both head strokes meet it there, starting 2 to the
    // side and 2 higher. The outbox and sent items arrows use the same measures, turned.
    q.drawLine(QPointF(r.center().x(), r.top() + 2), QPointF(r.center().x(), r.bottom() - 2.5));
    q.drawLine(QPointF(r.center().x() - 2, r.bottom() - 4.5), QPointF(r.center().x(), r.bottom() - 2.5));
    q.drawLine(QPointF(r.center().x() + 2, r.bottom() - 4.5), QPointF(r.center().x(), r.bottom() - 2.5));
  });
  kind(8, QColor(130, 80, 160), [](QPainter& q, QRectF r) {  // journal: lines
    // The lines lie 3, 4.6 and 6.2 below the top of the badge.
    for (int k = 0; k < 3; ++k) q.drawLine(QPointF(r.left() + 2.5, r.top() + 3 + k * 1.6), QPointF(r.right() - 2.5, r.top() + 3 + k * 1.6));
  });
  kind(9, QColor(210, 120, 30), [](QPainter& q, QRectF r) {  // junk e-mail: a bar
    q.drawLine(QPointF(r.left() + 2.5, r.center().y()), QPointF(r.right() - 2.5, r.center().y()));
  });
  kind(10, QColor(220, 190, 40), [](QPainter& q, QRectF r) {  // notes: a folded sheet
    q.drawRect(r.adjusted(3, 2.5, -3, -2.5));
  });
  kind(11, QColor(40, 150, 170), [](QPainter& q, QRectF r) {  // outbox: an arrow up
    q.drawLine(QPointF(r.center().x(), r.bottom() - 2), QPointF(r.center().x(), r.top() + 2.5));
    q.drawLine(QPointF(r.center().x() - 2, r.top() + 4.5), QPointF(r.center().x(), r.top() + 2.5));
    q.drawLine(QPointF(r.center().x() + 2, r.top() + 4.5), QPointF(r.center().x(), r.top() + 2.5));
  });
  kind(12, QColor(60, 160, 60), [](QPainter& q, QRectF r) {  // sent items: an arrow right
    q.drawLine(QPointF(r.left() + 2, r.center().y()), QPointF(r.right() - 2.5, r.center().y()));
    q.drawLine(QPointF(r.right() - 4.5, r.center().y() - 2), QPointF(r.right() - 2.5, r.center().y()));
    q.drawLine(QPointF(r.right() - 4.5, r.center().y() + 2), QPointF(r.right() - 2.5, r.center().y()));
  });
  kind(13, QColor(70, 110, 200), [](QPainter& q, QRectF r) {  // tasks: a tick
    q.drawPolyline(QPolygonF({r.topLeft() + QPointF(2.5, 4.5), r.topLeft() + QPointF(4, 6.5), r.topLeft() + QPointF(6.5, 2.5)}));
  });
  kind(14, QColor(190, 60, 140), [](QPainter& q, QRectF r) {  // sync issues: an exclamation
    q.drawLine(QPointF(r.center().x(), r.top() + 2), QPointF(r.center().x(), r.bottom() - 3.8));
    q.drawPoint(QPointF(r.center().x(), r.bottom() - 2.3));
  });
  // 15: spare, a plain sheet.
  p.setPen(QPen(QColor(110, 110, 110), 1));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(at(15) + 3.5, 1.5, 9, 13));
  // 16: a mail item, an envelope.
  p.setBrush(QColor(250, 250, 245));
  p.setPen(QPen(QColor(90, 90, 110), 1));
  p.drawRect(QRectF(at(16) + 1.5, 3.5, 13, 9));
  // A polyline is never filled, so the flap adds its two strokes without painting over the
  // envelope.
  p.drawPolyline(QPolygonF({QPointF(at(16) + 1.5, 3.5), QPointF(at(16) + 8, 8.5), QPointF(at(16) + 14.5, 3.5)}));
  return strip;
}

// The application icon: an envelope over a blue disk.
QImage AppIcon(int size) {
  QImage image = Blank(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // All shapes are given on a 64-unit grid and scaled, so each size is drawn afresh and not shrunk
  // from a larger picture. At 16 pixels the factor is 0.25 and the 3-unit pen becomes 0.75 pixels
  // wide.
  const qreal s = size / 64.0;
  p.scale(s, s);
  QLinearGradient g(0, 0, 0, 64);
  g.setColorAt(0, QColor(52, 118, 196));
  g.setColorAt(1, QColor(24, 70, 130));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  // The ground is a rounded square with 2 units left free on every side.
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(12, 20, 40, 26), 3, 3);
  p.setPen(QPen(QColor(24, 70, 130), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(14, 22), QPointF(32, 36), QPointF(50, 22)}));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(90, 200, 120));
  // Drawn after the envelope, whose lower right corner at (52, 46) it covers.
  p.drawEllipse(QRectF(38, 36, 20, 20));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(42.5, 46), QPointF(46.5, 50), QPointF(53.5, 42)}));
  return image;
}

// A step picture: a white ring with the step's number.
QImage StepPicture(int number) {
  QImage image = Blank(48, 48);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 3));
  // An alpha of 40 out of 255 only tints the inside, so what lies behind the picture shows
  // through.
  p.setBrush(QColor(255, 255, 255, 40));
  p.drawEllipse(QRectF(3, 3, 42, 42));
  QFont font("DejaVu Sans");
  // A size in pixels keeps the digit the same height whatever the screen's resolution setting;
  // points would not.
  font.setPixelSize(24);
  font.setBold(true);
  p.setFont(font);
  // Picture 5 shows a question mark where the others show their number.
  p.drawText(QRectF(0, 0, 48, 48), Qt::AlignCenter, number == 5 ? QString("?") : QString::number(number));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before it can draw text, as the step pictures do.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kestrova-draw-pictures FOLDER [ICONFOLDER]\n");
    return 2;
  }
  const QDir folder(argv[1]);
  bool ok = TreeIcons().save(folder.filePath("TreeIcons.png"));
  // The earlier result stands on the right of &&, so each picture is still saved after a failure
  // and one failure is enough to make the exit code 1.
  ok = AppIcon(64).save(folder.filePath("Kestrova.png")) && ok;
  for (int step : {1, 2, 4, 5}) ok = StepPicture(step).save(folder.filePath(QString("Step%1.png").arg(step))) && ok;
  if (argc == 3) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      // Both %2 marks take the one size argument: 16 gives 16x16.
      const QString apps = QString("%1/hicolor/%2x%2/apps").arg(argv[2]).arg(size);
      // Unlike the pictures above, the save here depends on the step before it: without its folder
      // the icon is skipped.
      ok = QDir().mkpath(apps) && AppIcon(size).save(apps + "/org.kestrova.Kestrova.png") && ok;
    }
  }
  return ok ? 0 : 1;
}
