// The preview of one item: its header fields (From, To, Cc, Subject, Date),
// the page (CWebBrowser2), a note when values of the item could not be read,
// and the attachment bar under it. The recovery screen shows its items here;
// an attached message opens in a window of its own with the same pane.
#pragma once

#include <QDialog>
#include <QWidget>

#include <memory>
#include <vector>

#include "browse/item_preview.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kestrova::gui {

struct AppContext;
class CWebBrowser2;

using ContentRef = std::shared_ptr<const pstwriter::ItemContent>;

// The attachments of the item shown: each with its name, size and type;
// Open (a private copy opened with the desktop's program for its type, an
// attached message in a preview of its own), Save As and Save All.
class AttachmentBar : public QWidget {
  Q_OBJECT
 public:
  explicit AttachmentBar(AppContext& ctx, QWidget* parent = nullptr);

  void Show(ContentRef content, std::vector<PreviewAttachment> attachments);
  void Clear();

  QListWidget* list() const { return list_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* saveAllButton() const { return saveAll_; }
  const std::vector<PreviewAttachment>& attachments() const { return attachments_; }

 public slots:
  void Open(int row);
  void SaveAs(int row);
  void SaveAll();

 private:
  int CurrentRow() const;
  void UpdateButtons();

  AppContext& ctx_;
  ContentRef content_;
  std::vector<PreviewAttachment> attachments_;
  QListWidget* list_;
  QPushButton* open_;
  QPushButton* save_;
  QPushButton* saveAll_;
};

class ItemPreviewPane : public QWidget {
  Q_OBJECT
 public:
  explicit ItemPreviewPane(AppContext& ctx, QWidget* parent = nullptr);

  QLineEdit* fromField() const { return from_; }
  QLineEdit* toField() const { return to_; }
  QLineEdit* ccField() const { return cc_; }
  QLineEdit* subjectField() const { return subject_; }
  QLineEdit* dateField() const { return date_; }
  QLabel* lossNote() const { return loss_; }
  CWebBrowser2* browser() const { return browser_; }
  AttachmentBar* attachmentBar() const { return attachments_; }

  // Empties the header fields, the note and the attachment bar.
  void Clear();
  // From, To and Subject only, as the list's row names them.
  void SetRowTexts(const QString& from, const QString& to, const QString& subject);
  // The header, the note and the attachments of an item; the page is shown
  // by the caller (the recovery screen writes it to its mail page), or with
  // ShowPage.
  void ShowItem(ContentRef content, const ItemPreview& preview);
  void ShowPage(const std::string& page);

 private:
  void SetRow(QLineEdit* field, const QString& text, bool hideWhenEmpty);

  AppContext& ctx_;
  ContentRef content_;
  QFormLayout* header_;
  QLineEdit* from_;
  QLineEdit* to_;
  QLineEdit* cc_;
  QLineEdit* subject_;
  QLineEdit* date_;
  QLabel* loss_;
  CWebBrowser2* browser_;
  AttachmentBar* attachments_;
};

// An attached message in a window of its own.
class ItemPreviewDialog : public QDialog {
  Q_OBJECT
 public:
  ItemPreviewDialog(AppContext& ctx, ContentRef message, QWidget* parent = nullptr);
  ItemPreviewPane* pane() const { return pane_; }

 private:
  ItemPreviewPane* pane_;
};

}  // namespace kestrova::gui
