/*
 * Shows one mail item: read-only header fields, a note about lost values, the page in a browser
 * widget and a bar of attachments. ShowItem fills all but the page and gives the browser a
 * resolver for the page's inline resources, so it runs before ShowPage. The pane, the bar and the
 * resolver share ownership of the item through ContentRef, and attachment bytes are looked up in
 * it when the user opens or saves. An attached message opens in a dialog holding another such
 * pane, so messages nested in messages open the same way.
 */
#include "desktop/recovery/item_preview_pane.h"

#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSaveFile>
#include <QStyle>
#include <QVBoxLayout>

#include <filesystem>

#include "desktop/app_context.h"
#include "desktop/recovery/web_browser.h"

namespace kestrova::gui {

namespace fs = std::filesystem;

namespace {

// Read-only rather than disabled, so the text can still be selected and copied. The field has no
// parent until the form layout holding it is installed on the pane.
QLineEdit* HeaderField() {
  auto* field = new QLineEdit;
  field->setReadOnly(true);
  return field;
}

// The first state that applies wins, so a linked or lost attachment is described by that and not
// by its MIME type. Open also uses this text as the reason when there are no bytes.
QString TypeText(const PreviewAttachment& a) {
  if (a.isMessage) return QStringLiteral("attached message");
  if (a.linked) return QStringLiteral("a link to a file outside the mail");
  if (a.bytesLost) return QStringLiteral("its contents could not be read");
  QMimeDatabase types;
  QMimeType type = types.mimeTypeForName(QString::fromStdString(a.mimeType));
  // Qt's default type is application/octet-stream, which says nothing about the contents, so it
  // counts as unknown and the extension decides: "report.pdf" sent as octet-stream is described as
  // a PDF.
  if (!type.isValid() || type.isDefault())
    type = types.mimeTypeForFile(QString::fromStdString(a.name), QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return a.mimeType.empty() ? QStringLiteral("file") : QString::fromStdString(a.mimeType);
  return type.comment();
}

// Finds the type as TypeText does, then tries the theme's exact icon, its generic one and last the
// style's plain file icon, which covers desktops without an icon theme.
QIcon TypeIcon(const PreviewAttachment& a, const QStyle* style) {
  if (a.isMessage) return style->standardIcon(QStyle::SP_FileDialogDetailedView);
  QMimeDatabase types;
  QMimeType type = types.mimeTypeForName(QString::fromStdString(a.mimeType));
  if (!type.isValid() || type.isDefault())
    type = types.mimeTypeForFile(QString::fromStdString(a.name), QMimeDatabase::MatchExtension);
  const QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  return icon.isNull() ? style->standardIcon(QStyle::SP_FileIcon) : icon;
}

// Makes a deep copy, so the result may outlive the vector; the explicit size keeps zero bytes
// inside the data.
QByteArray BytesOf(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

AttachmentBar::AttachmentBar(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("AttachmentBar");
  list_ = new QListWidget;
  list_->setObjectName("AttachmentList");
  list_->setFlow(QListView::LeftToRight);
  list_->setWrapping(true);
  list_->setResizeMode(QListView::Adjust);
  list_->setSpacing(2);
  list_->setIconSize(QSize(16, 16));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Room for about three lines of text: a font height of 15 gives 61 pixels. Further attachments
  // are reached by scrolling.
  list_->setMaximumHeight(list_->fontMetrics().height() * 3 + 16);
  open_ = new QPushButton("&Open");
  save_ = new QPushButton("Save &As...");
  saveAll_ = new QPushButton("Save A&ll...");
  // Inside a QDialog push buttons are auto-default, and Enter could then open or save an
  // attachment by accident.
  for (QPushButton* b : {open_, save_, saveAll_}) b->setAutoDefault(false);
  auto* label = new QLabel("Attachments:");
  label->setBuddy(list_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(label, 0, Qt::AlignTop);
  row->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(4);
  buttons->addWidget(open_);
  buttons->addWidget(save_);
  buttons->addWidget(saveAll_);
  buttons->addStretch(1);
  row->addLayout(buttons);

  connect(open_, &QPushButton::clicked, this, [this] { Open(CurrentRow()); });
  connect(save_, &QPushButton::clicked, this, [this] { SaveAs(CurrentRow()); });
  connect(saveAll_, &QPushButton::clicked, this, &AttachmentBar::SaveAll);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { Open(list_->row(item)); });
  connect(list_, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
  hide();
}

// The attachments go before the list entries, so a row change signalled while the list empties
// finds nothing to index.
void AttachmentBar::Clear() {
  content_.reset();
  attachments_.clear();
  list_->clear();
  hide();
}

// List rows and attachments_ share one order, and a row number is used directly as an index into
// the vector. Sorting or filtering the list alone would open the wrong attachment.
void AttachmentBar::Show(ContentRef content, std::vector<PreviewAttachment> attachments) {
  content_ = std::move(content);
  attachments_ = std::move(attachments);
  list_->clear();
  for (const PreviewAttachment& a : attachments_) {
    QString text = QString::fromStdString(a.name);
    const QString type = TypeText(a);
    // The traditional format counts in units of 1024 bytes, so 1536 bytes read as 1.5 kB. Without
    // bytes only the type text is shown, as the size would promise something that cannot be saved.
    text += a.hasBytes() ? QString("  (%1, %2)").arg(QLocale::system().formattedDataSize(static_cast<qint64>(a.size), 1,
                                                                                           QLocale::DataSizeTraditionalFormat),
                                                      type)
                         : QString("  (%1)").arg(type);
    auto* item = new QListWidgetItem(TypeIcon(a, style()), text, list_);
    item->setToolTip(text);
  }
  if (!attachments_.empty()) list_->setCurrentRow(0);
  setVisible(!attachments_.empty());
  // Needed for the empty list too, where no current row is set and Save All must still be turned
  // off.
  UpdateButtons();
}

int AttachmentBar::CurrentRow() const { return list_->currentRow(); }

// The test of the row comes first in each condition and guards the indexing, since the current row
// is -1 when nothing is selected. An attached message can be opened without bytes but not saved.
void AttachmentBar::UpdateButtons() {
  const int row = CurrentRow();
  const bool some = row >= 0 && static_cast<std::size_t>(row) < attachments_.size();
  open_->setEnabled(some && (attachments_[static_cast<std::size_t>(row)].hasBytes() ||
                             attachments_[static_cast<std::size_t>(row)].isMessage));
  save_->setEnabled(some && attachments_[static_cast<std::size_t>(row)].hasBytes());
  saveAll_->setEnabled(std::any_of(attachments_.begin(), attachments_.end(), [](const auto& a) { return a.hasBytes(); }));
}

// A public slot that takes a row from outside, so it checks the range itself instead of relying on
// the button states.
void AttachmentBar::Open(int row) {
  if (!content_ || row < 0 || static_cast<std::size_t>(row) >= attachments_.size()) return;
  const PreviewAttachment& a = attachments_[static_cast<std::size_t>(row)];
  if (a.isMessage) {
    const pstwriter::ItemContent* message = AttachedMessage(*content_, a.index);
    if (!message) return;
    // This shared_ptr points at the nested message but shares ownership of the whole outer item.
    // The dialog can therefore stay open after the bar has moved on to another item.
    auto* dialog = new ItemPreviewDialog(ctx_, ContentRef(content_, message), window());
    // show() returns at once and nothing keeps the pointer, so the dialog deletes itself when
    // closed, or goes with its parent window.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return;
  }
  const std::vector<std::uint8_t>* bytes = AttachmentBytes(*content_, a.index);
  if (!bytes) {
    ctx_.Inform(this, QString("%1 cannot be opened: %2.").arg(QString::fromStdString(a.name), TypeText(a)));
    return;
  }
  // A private copy, read-only, that the desktop's program for its type opens.
  const fs::path& folder = ctx_.OpenedCopiesFolder();
  // Set beforehand because an empty folder skips WriteNewFile, and the message below would
  // otherwise have no reason to give.
  std::string error = "no private temporary folder could be made";
  const fs::path copy = folder.empty() ? fs::path() : FreePathFor(folder, a.name);
  if (copy.empty() || !WriteNewFile(copy, *bytes, &error)) {
    ctx_.Inform(this, QString("%1 could not be opened: %2.").arg(QString::fromStdString(a.name), QString::fromStdString(error)),
                QMessageBox::Warning);
    return;
  }
  std::error_code ec;
  // Done after writing, as the file could not be filled once read-only. A failure lands in ec and
  // is passed over: the copy is opened all the same.
  fs::permissions(copy, fs::perms::owner_read, fs::perm_options::replace, ec);
  if (!ctx_.desktop->Open(QUrl::fromLocalFile(QString::fromStdString(copy.string()))))
    ctx_.Inform(this, QString("No program on this computer opens %1. Use Save As to keep it.")
                          .arg(QString::fromStdString(a.name)));
}

void AttachmentBar::SaveAs(int row) {
  if (!content_ || row < 0 || static_cast<std::size_t>(row) >= attachments_.size()) return;
  const PreviewAttachment& a = attachments_[static_cast<std::size_t>(row)];
  const std::vector<std::uint8_t>* bytes = AttachmentBytes(*content_, a.index);
  if (!bytes) return;
  // Saving starts in the folder last saved to in this session, or in the home folder at first.
  // SaveAll reads and updates the same value.
  const QString start = ctx_.session.saveFolder.empty() ? QDir::homePath() : QString::fromStdString(ctx_.session.saveFolder);
  const QString path = ctx_.prompts->ChooseSaveFile(this, "Save Attachment", QDir(start).filePath(QString::fromStdString(a.name)));
  if (path.isEmpty()) return;
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so an open
  // error, a short write or a failed commit leaves an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(BytesOf(*bytes)) != static_cast<qint64>(bytes->size()) ||
      !file.commit()) {
    ctx_.Inform(this, QString("%1 could not be saved: %2.").arg(path, file.errorString()), QMessageBox::Warning);
    return;
  }
  ctx_.session.saveFolder = QFileInfo(path).absolutePath().toStdString();
}

// Attachments without bytes are skipped and not listed as problems. A failed write is noted and
// the loop goes on, so one bad file does not stop the rest.
void AttachmentBar::SaveAll() {
  if (!content_) return;
  const QString start = ctx_.session.saveFolder.empty() ? QDir::homePath() : QString::fromStdString(ctx_.session.saveFolder);
  const QString folder = ctx_.prompts->ChooseFolder(this, "Save All Attachments", start);
  if (folder.isEmpty()) return;
  QStringList problems;
  int saved = 0;
  for (const PreviewAttachment& a : attachments_) {
    const std::vector<std::uint8_t>* bytes = AttachmentBytes(*content_, a.index);
    if (!bytes) continue;
    std::string error;
    // Never over a file that is there already: "name (2).ext" instead.
    const fs::path path = FreePathFor(folder.toStdString(), a.name);
    if (WriteNewFile(path, *bytes, &error)) ++saved;
    else problems << QString("%1: %2").arg(QString::fromStdString(a.name), QString::fromStdString(error));
  }
  // Remembered as soon as a folder was chosen, even if writes failed; SaveAs remembers its folder
  // only after a successful save.
  ctx_.session.saveFolder = folder.toStdString();
  QString text = QString("%1 %2 saved in %3.").arg(saved).arg(saved == 1 ? "attachment was" : "attachments were", folder);
  if (!problems.isEmpty()) text += "\nCould not be saved:\n" + problems.join("\n");
  ctx_.Inform(this, text, problems.isEmpty() ? QMessageBox::Information : QMessageBox::Warning);
}

ItemPreviewPane::ItemPreviewPane(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  from_ = HeaderField();
  to_ = HeaderField();
  cc_ = HeaderField();
  subject_ = HeaderField();
  date_ = HeaderField();
  header_ = new QFormLayout;
  header_->setContentsMargins(0, 0, 0, 0);
  header_->setHorizontalSpacing(10);
  header_->setVerticalSpacing(6);
  header_->addRow("From :", from_);
  header_->addRow("To :", to_);
  header_->addRow("Cc :", cc_);
  header_->addRow("Subject :", subject_);
  header_->addRow("Date :", date_);
  // Cc and Date take up a row only when they have text; SetRow brings them back.
  header_->setRowVisible(cc_, false);
  header_->setRowVisible(date_, false);
  loss_ = new QLabel;
  loss_->setObjectName("LossNote");
  loss_->setWordWrap(true);
  // The selector is the object name set above, so the two must change together or the note loses
  // its colours.
  loss_->setStyleSheet("#LossNote { background: #fff4ce; color: #5c4400; padding: 4px; }");
  loss_->hide();
  browser_ = new CWebBrowser2;
  attachments_ = new AttachmentBar(ctx);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 6, 0, 0);
  layout->setSpacing(8);
  layout->addLayout(header_);
  layout->addWidget(loss_);
  layout->addWidget(browser_, 1);
  layout->addWidget(attachments_);
}

// setText leaves the cursor at the end, which would show the tail of a long address list; position
// 0 shows its start. With hideWhenEmpty the row also reappears once there is text.
void ItemPreviewPane::SetRow(QLineEdit* field, const QString& text, bool hideWhenEmpty) {
  field->setText(text);
  field->setCursorPosition(0);
  if (hideWhenEmpty) header_->setRowVisible(field, !text.isEmpty());
}

// The browser is not touched: its page stays, and its resolver keeps its own reference to the item
// until ShowItem sets another.
void ItemPreviewPane::Clear() {
  content_.reset();
  for (QLineEdit* f : {from_, to_, subject_}) SetRow(f, {}, false);
  for (QLineEdit* f : {cc_, date_}) SetRow(f, {}, true);
  loss_->hide();
  attachments_->Clear();
}

void ItemPreviewPane::SetRowTexts(const QString& from, const QString& to, const QString& subject) {
  Clear();
  SetRow(from_, from, false);
  SetRow(to_, to, false);
  SetRow(subject_, subject, false);
}

void ItemPreviewPane::ShowItem(ContentRef content, const ItemPreview& preview) {
  content_ = content;
  SetRow(from_, QString::fromStdString(preview.from), false);
  QString to = QString::fromStdString(preview.to);
  // Bcc has no row of its own and joins To: "a" with Bcc "b" gives "a; Bcc: b", and an empty To
  // gives "Bcc: b".
  if (!preview.bcc.empty()) to += (to.isEmpty() ? "" : "; ") + QString("Bcc: ") + QString::fromStdString(preview.bcc);
  SetRow(to_, to, false);
  SetRow(cc_, QString::fromStdString(preview.cc), true);
  SetRow(subject_, QString::fromStdString(preview.subject), false);
  SetRow(date_, QString::fromStdString(preview.date), true);
  QStringList lost;
  if (preview.lostValues > 0) lost << QString("%1 %2").arg(preview.lostValues).arg(preview.lostValues == 1 ? "value" : "values");
  if (preview.lostAttachments > 0)
    lost << QString("the contents of %1 %2")
                .arg(preview.lostAttachments)
                .arg(preview.lostAttachments == 1 ? "attachment" : "attachments");
  // Two lost values and one lost attachment read "2 values and the contents of 1 attachment of
  // this item could not be read...". With nothing lost the text is incomplete, but the label is
  // hidden.
  loss_->setText(lost.join(" and ") + " of this item could not be read from the file; the rest is shown.");
  loss_->setVisible(!lost.isEmpty());
  // The lambda holds the item by value, so it stays alive as long as the browser may ask for a
  // resource. An unknown URL yields an empty array.
  browser_->SetResolver([content](const QString& url) {
    const std::vector<std::uint8_t>* bytes = content ? InlineResource(*content, url.toStdString()) : nullptr;
    return bytes ? BytesOf(*bytes) : QByteArray();
  });
  attachments_->Show(content, preview.attachments);
}

void ItemPreviewPane::ShowPage(const std::string& page) { browser_->ShowHtml(QString::fromStdString(page)); }

// The message must not be null, as it is dereferenced at once; AttachmentBar::Open checks before
// it creates the dialog.
ItemPreviewDialog::ItemPreviewDialog(AppContext& ctx, ContentRef message, QWidget* parent) : QDialog(parent) {
  setObjectName("ItemPreviewDialog");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const ItemPreview preview = BuildPreview(*message);
  setWindowTitle(preview.subject.empty() ? QString("Attached message") : QString::fromStdString(preview.subject));
  pane_ = new ItemPreviewPane(ctx);
  auto* close = new QPushButton("&Close");
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 12);
  layout->addWidget(pane_, 1);
  layout->addLayout(buttons);
  // The header step sets the resolver, so it comes before the page whose inline images need it.
  pane_->ShowItem(message, preview);
  pane_->ShowPage(preview.page);
  resize(820, 640);
}

}  // namespace kestrova::gui
