#pragma once

#include "widgets/geometry.h"

#include <QLabel>
#include <QStringList>

class QComboBox;
#include <QWidget>

namespace nuvrel {

// An empty accessory view of a fixed size; its controls are placed from its
// lower left corner with placeAt.
inline QWidget* makeAccessoryView(int width, int height) {
    auto* view = new QWidget;
    view->resize(width, height);
    return view;
}

// A text that cannot be edited, without border, on a clear background.
inline QLabel* makeStaticText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAutoFillBackground(false);
    return label;
}

// An editable list of model names whose line edit carries `objectName`.
QComboBox* makeModelList(QWidget* parent, const QString& objectName);
// Offers `models` in the list, keeping what is typed in its field.
void offerModels(QComboBox* list, const QStringList& models);

} // namespace nuvrel
