#include "processing/instruction_composer.h"

// STUB: owned by the transformation-core work.
namespace nuvrel {
QString buildSystemInstruction(const QList<Prompt>&, const QString&, const QString&, const QString&) {
    return {};
}
} // namespace nuvrel
