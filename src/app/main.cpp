#include "app/nuvrel_app.h"

int main(int argc, char** argv) {
    return NuvrelApp::main(argc, argv);
}
