/*
 * Hands out the process's one factory, built on first use, which gets its engines from the
 * EmbeddedServer.
 */
#include "EmbeddedDBMySQL.h"
#include "EmbeddedServer.h"
#include "vault/EmbeddedDB.h"

EmbeddedDBFactory* EmbeddedDBFactory::GetInstance() {
    static EmbeddedDBFactory factory;
    return &factory;
}

EmbeddedDB* EmbeddedDBFactory::CreateObject(int kind) {
    if (kind != 1) {
        return nullptr;
    }
    return vault::detail::EmbeddedServer::Get().NewEngine();
}
