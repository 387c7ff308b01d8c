/* Loads the Nautilus module through its entry points, as the file manager does, and asks its
 * providers for items with stand-in file-info objects: no file manager, no display. The module
 * under test was built to start a stub helper that writes its arguments, one a line, to the
 * file named by $LUMADEX_STUB_OUT. Exit status 0 when every check holds. */
#include <nautilus-extension.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <stdio.h>
#include <string.h>

/* Counted by CHECK and by the row comparisons; main returns 1 when it is nonzero. */
static int failures = 0;

/* A failed check is reported with its file, line and condition, and the run goes on, so one run
   shows every failure. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

/* A stand-in of the file manager's file record: a URI and a directory flag. */
typedef struct {
    GObject parent;
    /* Owned, and freed in FakeFileFinalize. */
    char* uri;
    gboolean directory;
} FakeFile;
typedef struct {
    GObjectClass parent;
} FakeFileClass;

static void FakeFileInterface(NautilusFileInfoInterface* iface);
/* Implementing the file-info interface lets the module's NAUTILUS_FILE_INFO casts and accessor
   calls work on these objects. */
G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, FakeFileInterface))

static void FakeFileFinalize(GObject* object)
{
    g_free(((FakeFile*)object)->uri);
    /* Chains up so the GObject part is finalized too. */
    G_OBJECT_CLASS(fake_file_parent_class)->finalize(object);
}
static void fake_file_class_init(FakeFileClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = FakeFileFinalize;
}
static void fake_file_init(FakeFile* self) {}

static char* FakeScheme(NautilusFileInfo* info)
{
    /* Yields "file", "sftp" or "trash" for the table's URIs, which decides whether the module
       treats an item as local. */
    return g_uri_parse_scheme(((FakeFile*)info)->uri);
}
static GFile* FakeLocation(NautilusFileInfo* info)
{
    /* For "file" URIs GIO decodes percent escapes, so "%20" becomes a space in the path the module
       reads. */
    return g_file_new_for_uri(((FakeFile*)info)->uri);
}
static char* FakeName(NautilusFileInfo* info)
{
    /* Derives the name from the same location, so the decoding matches the path's. */
    GFile* file = FakeLocation(info);
    char* name = g_file_get_basename(file);
    g_object_unref(file);
    return name;
}
static char* FakeUri(NautilusFileInfo* info)
{
    return g_strdup(((FakeFile*)info)->uri);
}
static gboolean FakeIsDirectory(NautilusFileInfo* info)
{
    return ((FakeFile*)info)->directory;
}
/* Only these five accessors are filled in; any other interface member stays NULL. */
static void FakeFileInterface(NautilusFileInfoInterface* iface)
{
    iface->get_uri_scheme = FakeScheme;
    iface->get_location = FakeLocation;
    iface->get_name = FakeName;
    iface->get_uri = FakeUri;
    iface->is_directory = FakeIsDirectory;
}

/* The file manager's module host, reduced to loading. */
typedef struct {
    /* Loading is a no-op because the library is already opened with g_module_open; the class only
       lets the module register its types. */
    GTypeModule parent;
} HostModule;
typedef struct {
    GTypeModuleClass parent;
} HostModuleClass;
G_DEFINE_TYPE(HostModule, host_module, G_TYPE_TYPE_MODULE)
static gboolean HostLoad(GTypeModule* module)
{
    return TRUE;
}
static void HostUnload(GTypeModule* module) {}
static void host_module_class_init(HostModuleClass* klass)
{
    G_TYPE_MODULE_CLASS(klass)->load = HostLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = HostUnload;
}
static void host_module_init(HostModule* self) {}

/* Each object carries one reference that the caller releases; the loop stops at the NULL entry, so
   an array holding only NULL gives an empty list. */
static GList* Files(const char* const* uris)
{
    GList* files = NULL;
    for (; *uris; ++uris) {
        FakeFile* file = g_object_new(fake_file_get_type(), NULL);
        file->uri = g_strdup(*uris);
        file->directory = g_str_has_suffix(*uris, "/");
        files = g_list_append(files, file);
    }
    return files;
}

/* The labels of the one top item's submenu, joined with '|'; "" when no item came back. */
static char* Labels(NautilusMenuProvider* provider, const char* const* uris, NautilusMenuItem** keep, int index)
{
    /* The file objects are freed right after the call, so the items must rely on the paths they
       copied, not on the files. */
    GList* files = Files(uris);
    GList* items = nautilus_menu_provider_get_file_items(provider, files);
    g_list_free_full(files, g_object_unref);
    if (!items) return g_strdup("");
    CHECK(g_list_length(items) == 1);
    char* label = NULL;
    NautilusMenu* submenu = NULL;
    /* g_object_get returns a copy of the label and a reference to the submenu; both are released
       below. */
    g_object_get(items->data, "label", &label, "menu", &submenu, NULL);
    CHECK(label && strcmp(label, "Shell KDL Menu") == 0);
    GString* text = g_string_new("");
    GList* entries = submenu ? nautilus_menu_get_items(submenu) : NULL;
    int i = 0;
    for (GList* l = entries; l; l = l->next, ++i) {
        char* entry = NULL;
        g_object_get(l->data, "label", &entry, NULL);
        /* The separator goes before every entry but the first, so three labels give "A|B|C". */
        g_string_append_printf(text, "%s%s", i ? "|" : "", entry);
        g_free(entry);
        /* The extra reference keeps the chosen item alive after the lists are freed. */
        if (keep && i == index) *keep = g_object_ref(l->data);
    }
    nautilus_menu_item_list_free(entries);
    if (submenu) g_object_unref(submenu);
    g_free(label);
    nautilus_menu_item_list_free(items);
    return g_string_free(text, FALSE);
}

static int PageCount(NautilusPropertiesModelProvider* provider, const char* const* uris)
{
    GList* files = Files(uris);
    GList* models = nautilus_properties_model_provider_get_models(provider, files);
    g_list_free_full(files, g_object_unref);
    const int count = (int)g_list_length(models);
    for (GList* l = models; l; l = l->next) {
        /* Every page that comes back must be the untitled-content "Security Client" page with no
           rows. */
        CHECK(strcmp(nautilus_properties_model_get_title(l->data), "Security Client") == 0);
        CHECK(g_list_model_get_n_items(nautilus_properties_model_get_model(l->data)) == 0);
    }
    g_list_free_full(models, g_object_unref);
    return count;
}

int main(int argc, char** argv)
{
    /* argv[1] is the module file, and argv[2] is the file the helper's arguments are written to. */
    if (argc != 3) {
        fprintf(stderr, "usage: nautilus_host MODULE STUB_OUT\n");
        return 2;
    }
    /* BIND_LOCAL keeps the module's symbols out of the global namespace; entry points are looked
       up by name below. */
    GModule* library = g_module_open(argv[1], G_MODULE_BIND_LOCAL);
    CHECK(library != NULL);
    if (!library) return 1;
    void (*initialize)(GTypeModule*) = NULL;
    void (*listTypes)(const GType**, int*) = NULL;
    CHECK(g_module_symbol(library, "nautilus_module_initialize", (gpointer*)&initialize));
    CHECK(g_module_symbol(library, "nautilus_module_list_types", (gpointer*)&listTypes));
    if (!initialize || !listTypes) return 1;
    GTypeModule* module = g_object_new(host_module_get_type(), NULL);
    /* Marks the module in use, which calls HostLoad, before the module registers types on it. */
    g_type_module_use(module);
    initialize(module);
    const GType* types = NULL;
    int count = 0;
    listTypes(&types, &count);
    CHECK(count == 1);
    /* The one type that was listed must be instantiable and must implement both provider
       interfaces. */
    GObject* provider = g_object_new(types[0], NULL);
    CHECK(NAUTILUS_IS_MENU_PROVIDER(provider));
    CHECK(NAUTILUS_IS_PROPERTIES_MODEL_PROVIDER(provider));

    const char* ALL = "Decrypt/Verify|Sign|Qualified Sign|Protect|Cipher|Sign And Cipher|Qualified Sign and "
                      "Cipher|Timestamp|Sure Delete";
    /* Skips the first label and its separator, so the string starts at "Sign|". */
    const char* WITHOUT_OPEN = ALL + strlen("Decrypt/Verify|");
    /* Each row holds up to three URIs plus a NULL end. An all-envelope pair, in any letter case,
       gives ALL; a text file or a folder gives WITHOUT_OPEN; any non-local URI, or no file at all,
       gives "". */
    struct {
        const char* uris[4];
        const char* labels;
    } rows[] = {
        {{"file:///d/a.P7M", "file:///d/b.tsr", NULL}, ALL},
        {{"file:///d/a.P7M", "file:///d/b.tsr", "file:///d/c.txt"}, WITHOUT_OPEN},
        {{"file:///d/folder/", NULL}, WITHOUT_OPEN},
        {{"file:///d/x.enc", "file:///d/y.ent", NULL}, ALL},
        {{"file:///d/a.p7m", "sftp://host/b.p7m", NULL}, ""},
        {{"trash:///a.txt", NULL}, ""},
        {{NULL}, ""},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(rows); ++i) {
        char* labels = Labels(NAUTILUS_MENU_PROVIDER(provider), rows[i].uris, NULL, 0);
        if (strcmp(labels, rows[i].labels) != 0) {
            fprintf(stderr, "row %zu: got \"%s\"\n", i, labels);
            ++failures;
        }
        g_free(labels);
    }
    GList* background =
        nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), NULL);
    CHECK(background == NULL);

    /* Choosing "Sign" on two files starts the helper with the command and the paths as they are. */
    NautilusMenuItem* sign = NULL;
    const char* const chosen[] = {"file:///tmp/two%20words.txt", "file:///tmp/caff%C3%A8;%20rm%20-rf.pdf", NULL};
    /* These files are not envelopes, so index 0 of the submenu is Sign, command 1. */
    g_free(Labels(NAUTILUS_MENU_PROVIDER(provider), chosen, &sign, 0));
    CHECK(sign != NULL);
    if (sign) {
        /* Set before activation so the spawned helper inherits it; the old output is removed so a
           file from an earlier run cannot satisfy the wait. */
        g_setenv("LUMADEX_STUB_OUT", argv[2], TRUE);
        g_unlink(argv[2]);
        nautilus_menu_item_activate(sign);
        g_object_unref(sign);
        char* written = NULL;
        /* The stub renames its finished output into place: wait for the name, at most 10 s. */
        for (int tries = 0; tries < 1000 && !g_file_get_contents(argv[2], &written, NULL, NULL); ++tries)
            g_usleep(10000);
        CHECK(written != NULL);
        if (written) {
            /* Command 1, then "--", then each path on its own line with the URI escapes decoded,
               the spaces and semicolon kept inside one argument. */
            const char* expected = "--command=1\n--\n/tmp/two words.txt\n/tmp/caff\xC3\xA8; rm -rf.pdf\n";
            if (strcmp(written, expected) != 0) {
                fprintf(stderr, "helper got:\n%s", written);
                ++failures;
            }
            g_free(written);
        }
    }

    /* The empty page: one signed file or time stamp, in any letter case, and nothing else. */
    NautilusPropertiesModelProvider* pages = NAUTILUS_PROPERTIES_MODEL_PROVIDER(provider);
    /* One ".p7m" or ".tsr" file gets one page; ".enc" or a selection of two files gets none. */
    CHECK(PageCount(pages, (const char* const[]){"file:///d/a.P7M", NULL}) == 1);
    CHECK(PageCount(pages, (const char* const[]){"file:///d/a.tsr", NULL}) == 1);
    CHECK(PageCount(pages, (const char* const[]){"file:///d/a.enc", NULL}) == 0);
    CHECK(PageCount(pages, (const char* const[]){"file:///d/a.p7m", "file:///d/b.p7m", NULL}) == 0);

    /* Only the provider is released; the module stays loaded until the process exits. */
    g_object_unref(provider);
    return failures ? 1 : 0;
}
