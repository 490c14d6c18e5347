// Tests of the inventory: mesh.yaml load and save, the hub endpoint, the address plan and the
// member registry, and the inventory lock across processes.
#include "mesh/mesh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/files.h"
#include "base/quote.h"
#include "mesh/mesh_internal.h"

namespace corvane::mesh {
namespace {

namespace fs = std::filesystem;

// A well-formed key, 44 characters of base64. The hub and the members of the example all share it:
// saving and loading do not look for keys held twice, so these tests need only one.
constexpr const char* kKey = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=";

// Gives each test a temporary directory of its own, made in SetUp and removed with its contents in
// TearDown, so that files left by one test cannot reach another. The helpers take names relative
// to that directory, and path() turns them into the full paths that the inventory functions and
// error messages use.
class MeshTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-mesh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when a test goes on to load it. Binary mode keeps the bytes as given.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) { return base::ReadFile(path(name)).value(); }
  std::string dir_;
};

Mesh example() {
  Mesh m;
  m.hub = {"10.10.0.1/24", 51820, "203.0.113.10", "", "/etc/wireguard/hub.key", kKey};
  EXPECT_TRUE(m.AddVenue("harbour-north", "Harbour North", "omada", ""));
  EXPECT_TRUE(m.AddVenue("old-mill", "Old Mill", "linuxvm", "192.168.40.0/24"));
  EXPECT_TRUE(m.AddQuennet("50"));
  EXPECT_TRUE(m.AddBrimlet("7"));
  // The Add methods leave the public key empty, so it is filled in afterwards.
  for (auto& v : m.venues) v.public_key = kKey;
  m.quennet[0].public_key = kKey;
  m.brimlet[0].public_key = kKey;
  return m;
}

// The exact bytes a save has to write. The ids stand in quotes because bare 50 would read as a
// number in YAML. Unset optional keys (endpoint_hostname, lan_interface, disabled) are left out
// altogether. The empty string in front makes the chain of + a string concatenation, since two
// literals cannot be added.
const std::string kExampleText = std::string() +
                                 "hub:\n"
                                 "    address: 10.10.0.1/24\n"
                                 "    listen_port: 51820\n"
                                 "    endpoint: 203.0.113.10\n"
                                 "    private_key_file: /etc/wireguard/hub.key\n"
                                 "    public_key: " +
                                 kKey +
                                 "\n"
                                 "venues:\n"
                                 "    - name: harbour-north\n"
                                 "      location: Harbour North\n"
                                 "      address: 10.10.1.1/32\n"
                                 "      lan: 10.0.1.0/24\n"
                                 "      public_key: " +
                                 kKey +
                                 "\n"
                                 "      guard_type: omada\n"
                                 "    - name: old-mill\n"
                                 "      location: Old Mill\n"
                                 "      address: 10.10.2.1/32\n"
                                 "      lan: 192.168.40.0/24\n"
                                 "      public_key: " +
                                 kKey +
                                 "\n"
                                 "      guard_type: linuxvm\n"
                                 "quennet:\n"
                                 "    - id: \"50\"\n"
                                 "      address: 10.10.50.1/32\n"
                                 "      lan: 10.0.50.0/24\n"
                                 "      public_key: " +
                                 kKey +
                                 "\n"
                                 "brimlet:\n"
                                 "    - id: \"7\"\n"
                                 "      address: 10.10.100.7/32\n"
                                 "      public_key: " +
                                 kKey + "\n";

TEST_F(MeshTest, SavesAFullExampleAndLoadsItBack) {
  Mesh m = example();
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  EXPECT_EQ(read("mesh.yaml"), kExampleText);
  // SaveTo binds the inventory to the path it wrote, and Load to the path it read. Save, without
  // an argument, relies on that.
  EXPECT_EQ(m.Path(), path("mesh.yaml"));
  auto back = Load(path("mesh.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Path(), path("mesh.yaml"));
  // Saving what was loaded shows that the load lost nothing: a dropped field would change the
  // second file.
  ASSERT_TRUE(back->SaveTo(path("again.yaml")));
  EXPECT_EQ(read("again.yaml"), kExampleText);
  EXPECT_EQ(back->brimlet[0].id, "7");
}

// A LAN interface stands after the guard type, before `disabled`, only where it is set.
TEST_F(MeshTest, LANInterfaceRoundTripsOnlyWhereSet) {
  Mesh m = example();
  m.venues[1].lan_interface = "ens18";
  m.venues[1].disabled = true;
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  std::string want = kExampleText;
  // "quennet:" begins right after the last line of old-mill, so text inserted there ends up as
  // that venue's last two keys.
  want.insert(want.find("quennet:"), "      lan_interface: ens18\n      disabled: true\n");
  EXPECT_EQ(read("mesh.yaml"), want);
  auto back = Load(path("mesh.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->venues[1].lan_interface, "ens18");
  EXPECT_EQ(back->venues[0].lan_interface, "");
}

// A disabled member carries `disabled: true` as its last key; a file without one keeps its bytes.
TEST_F(MeshTest, DisabledMembersRoundTrip) {
  Mesh m = example();
  m.venues[0].disabled = true;
  m.brimlet[0].disabled = true;
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  std::string want = kExampleText;
  // The start of old-mill's item is the end of harbour-north's. Brimlet "7" is the last record in
  // the file, so its key is simply appended.
  want.insert(want.find("    - name: old-mill"), "      disabled: true\n");
  want += "      disabled: true\n";
  EXPECT_EQ(read("mesh.yaml"), want);
  auto back = Load(path("mesh.yaml"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->venues[0].disabled);
  EXPECT_FALSE(back->venues[1].disabled);
  EXPECT_FALSE(back->quennet[0].disabled);
  EXPECT_TRUE(back->brimlet[0].disabled);
  ASSERT_TRUE(back->SaveTo(path("again.yaml")));
  EXPECT_EQ(read("again.yaml"), want);

  // Enabling a member removes the key and does not write `disabled: false`, so the file returns to
  // the bytes of the plain example. Save goes to again.yaml, the path bound by the SaveTo above.
  ASSERT_TRUE(back->SetVenueDisabled("harbour-north", false));
  ASSERT_TRUE(back->SetBrimletDisabled("7", false));
  ASSERT_TRUE(back->Save());
  EXPECT_EQ(read("again.yaml"), kExampleText);

  // Hand-written forms read as the YAML booleans they are; anything else is refused.
  write("hand.yaml", "quennet:\n- id: a\n  disabled: yes\n- id: b\n  disabled: false\n");
  auto hand = Load(path("hand.yaml"));
  ASSERT_TRUE(hand) << hand.error().Message();
  EXPECT_TRUE(hand->quennet[0].disabled);
  EXPECT_FALSE(hand->quennet[1].disabled);
  // Quotes make the value text, and text is not converted. The column is that of the value: six
  // spaces, nine characters of "disabled:" and a space put the opening quote in column 17.
  write("bad.yaml", "venues:\n    - name: a\n      disabled: \"true\"\n");
  auto bad = Load(path("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parsing mesh file: line 3, column 17: disabled: expected a boolean, found text "
            "\"true\"");
}

TEST_F(MeshTest, FreshInventoryLayoutAndHostnamePlacement) {
  Mesh m;
  m.hub = {"10.10.0.1/24", 51820, "", "hub.example.com", "/etc/wireguard/hub.key", kKey};
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  // The hostname takes the place where the endpoint would stand, and the empty endpoint gets no
  // key. Lists without members are written as [], not left out.
  EXPECT_EQ(read("mesh.yaml"), std::string("hub:\n"
                                           "    address: 10.10.0.1/24\n"
                                           "    listen_port: 51820\n"
                                           "    endpoint_hostname: hub.example.com\n"
                                           "    private_key_file: /etc/wireguard/hub.key\n"
                                           "    public_key: ") +
                                   kKey +
                                   "\n"
                                   "venues: []\n"
                                   "quennet: []\n"
                                   "brimlet: []\n");
}

// A location with a line break (from a file edited by hand) is a literal block four columns
// right of its item's hyphen, as Go's yaml.v3 writes it: such a file read and saved again keeps
// its bytes. Under hub: nothing changes.
TEST(MeshFileTest, LiteralBlocksInListItemsKeepTheirBytes) {
  // "|-" drops the final line break and "|" keeps it. The 2 in "|2" states the indentation, needed
  // where the text itself starts with spaces: the content begins in the ninth column, so the ten
  // spaces before "Old" leave two in the value.
  const std::string text =
      "hub:\n"
      "    address: 10.10.0.1/24\n"
      "    listen_port: 51820\n"
      "    endpoint: |-\n"
      "        203.0.113.10\n"
      "        x\n"
      "    private_key_file: /etc/wireguard/hub.key\n"
      "    public_key: K\n"
      "venues:\n"
      "    - name: harbour\n"
      "      location: |-\n"
      "        Harbour\n"
      "        North\n"
      "      address: 10.10.1.1/32\n"
      "      lan: 10.0.1.0/24\n"
      "      public_key: K\n"
      "      guard_type: omada\n"
      "    - name: mill\n"
      "      location: |2\n"
      "          Old\n"
      "        Mill\n"
      "      address: 10.10.2.1/32\n"
      "      lan: 192.168.40.0/24\n"
      "      public_key: K\n"
      "      guard_type: linuxvm\n"
      "quennet: []\n"
      "brimlet: []\n";
  auto m = Parse(text);
  ASSERT_TRUE(m) << m.error().Message();
  // Parsing only reads the structure. It takes an endpoint with a line break that CheckEndpoint
  // would refuse, so the field rules have to be applied separately.
  EXPECT_EQ(m->hub.endpoint, "203.0.113.10\nx");
  EXPECT_EQ(m->venues.at(0).location, "Harbour\nNorth");
  EXPECT_EQ(m->venues.at(1).location, "  Old\nMill\n");
  EXPECT_EQ(Marshal(*m).value(), text);
}

TEST_F(MeshTest, EmptyFileIsAnEmptyInventory) {
  write("mesh.yaml", "");
  auto m = Load(path("mesh.yaml"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hub.listen_port, 0);
  EXPECT_TRUE(m->venues.empty() && m->quennet.empty() && m->brimlet.empty());
  ASSERT_TRUE(m->Save());
  // The hub's address, port and keys are written even when empty, as "" or 0, while an empty
  // endpoint or hostname is left out.
  EXPECT_EQ(read("mesh.yaml"),
            "hub:\n    address: \"\"\n    listen_port: 0\n    private_key_file: \"\"\n"
            "    public_key: \"\"\nvenues: []\nquennet: []\nbrimlet: []\n");
}

TEST_F(MeshTest, MissingListsNullListsAndUnknownKeys) {
  // The sample has an unknown key at the top, in the hub and in a list item, `venues` with no
  // value, and no `quennet` at all. None of this is an error. A save writes the missing lists as
  // [] and drops the unknown keys, so whatever was noted under them is lost.
  write("mesh.yaml",
        "hub:\n  address: 10.10.0.1/24\n  colour: blue\nvenues:\nextra: [1, 2]\n"
        "brimlet:\n- id: x\n  address: 10.10.100.1/32\n  note: gone\n");
  auto m = Load(path("mesh.yaml"));
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(read("mesh.yaml"),
            "hub:\n    address: 10.10.0.1/24\n    listen_port: 0\n    private_key_file: \"\"\n"
            "    public_key: \"\"\nvenues: []\nquennet: []\nbrimlet:\n    - id: x\n"
            "      address: 10.10.100.1/32\n      public_key: \"\"\n");
}

TEST_F(MeshTest, LoadFailures) {
  auto missing = Load(path("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading mesh file: open " + path("none.yaml") + ": No such file or directory");
  // The wrapped error keeps the system's number besides the text, so a caller can tell a missing
  // file from other failures.
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // Opening a directory for reading succeeds on Linux and the read then fails, hence "read" in the
  // message where the missing file has "open".
  fs::create_directory(path("dir.yaml"));
  auto dir = Load(path("dir.yaml"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "reading mesh file: read " + path("dir.yaml") + ": Is a directory");

  // A repeated key is an error and not a silent choice of one of the two. The message gives both
  // places, the repeat first.
  write("dup.yaml", "hub:\n    address: a\nvenues: []\nhub:\n    address: b\n");
  auto dup = Load(path("dup.yaml"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "parsing mesh file: line 4, column 1: mapping key \"hub\" already defined at line 1, "
            "column 1");

  // The position is that of the value: four spaces, twelve characters of "listen_port:" and a
  // space put "fifty" in column 18.
  write("port.yaml", "hub:\n    listen_port: fifty\n");
  auto port = Load(path("port.yaml"));
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(),
            "parsing mesh file: line 2, column 18: listen_port: expected an integer, found text "
            "\"fifty\"");

  write("name.yaml", "venues:\n    - name: {a: b}\n");
  auto name = Load(path("name.yaml"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(),
            "parsing mesh file: line 2, column 13: name: expected text, found a mapping");
}

TEST_F(MeshTest, OversizedFileIsRefusedWithAPosition) {
  std::string big = "hub:\n    address: ";
  big.append(kMaxFileBytes, 'x');
  write("big.yaml", big);
  auto m = Load(path("big.yaml"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "parsing mesh file: line 2, column " +
                                     std::to_string(kMaxFileBytes - 5 + 1) +
                                     ": document larger than 32 MiB");
}

TEST_F(MeshTest, SaveCreatesDirectoriesAndRebindsOnlyOnSuccess) {
  Mesh m = example();
  m.SetPath(path("first.yaml"));
  // The modes expected below depend on the umask, so it is fixed for this save: 0777 becomes 0755
  // and 0666 becomes 0644. It belongs to the whole process and is put back afterwards.
  mode_t old = umask(022);
  ASSERT_TRUE(m.SaveTo(path("new/dir/mesh.yaml")));
  umask(old);
  EXPECT_EQ(m.Path(), path("new/dir/mesh.yaml"));
  EXPECT_EQ(fs::status(path("new/dir")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(path("new/dir/mesh.yaml")).permissions(), fs::perms(0644));

  // A regular file stands where a directory is needed, so creating the directory fails before
  // anything is written. The inventory stays bound to its last good path, or a later Save would go
  // to a place that was never written.
  write("file", "x");
  auto s = m.SaveTo(path("file/mesh.yaml"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "creating directory: mkdir " + path("file") + ": Not a directory");
  EXPECT_EQ(m.Path(), path("new/dir/mesh.yaml"));

  // Here the target itself is a directory, so the failure comes one step later, when the file is
  // written.
  fs::create_directory(path("taken.yaml"));
  s = m.SaveTo(path("taken.yaml"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "writing mesh file: open " + path("taken.yaml") + ": Is a directory");
  EXPECT_EQ(m.Path(), path("new/dir/mesh.yaml"));

  // The byte 0xff cannot occur in UTF-8. The text is built before the file is touched, so this
  // failure leaves no file behind.
  m.venues[0].location = "bad \xff";
  s = m.SaveTo(path("other.yaml"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "marshaling mesh: invalid UTF-8 in text \"bad \\xff\"");
  EXPECT_FALSE(fs::exists(path("other.yaml")));
}

TEST_F(MeshTest, ExistingFileKeepsItsMode) {
  Mesh m = example();
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  // Owner-only access is narrower than what a new file gets, so a save that replaced the mode with
  // the default would show here.
  fs::permissions(path("mesh.yaml"), fs::perms(0600));
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(fs::status(path("mesh.yaml")).permissions(), fs::perms(0600));
}

TEST(HubEndpointTest, Rules) {
  Mesh m;
  m.hub.listen_port = 51820;
  auto none = m.HubEndpoint();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no hub endpoint configured (set endpoint or endpoint_hostname)");
  m.hub.endpoint = "203.0.113.10";
  EXPECT_EQ(m.HubEndpoint().value(), "203.0.113.10:51820");
  // Both are set now, and the hostname wins over the address.
  m.hub.endpoint_hostname = "hub.example.com";
  EXPECT_EQ(m.HubEndpoint().value(), "hub.example.com:51820");
  // An IPv6 address takes brackets, or the port would read as part of it.
  m.hub.endpoint_hostname = "";
  m.hub.endpoint = "2001:db8::1";
  EXPECT_EQ(m.HubEndpoint().value(), "[2001:db8::1]:51820");
  // An address that already has its brackets must not get a second pair.
  m.hub.endpoint = "[2001:db8::1]";
  EXPECT_EQ(m.HubEndpoint().value(), "[2001:db8::1]:51820");
}

TEST(HubSettingsTest, EndpointsHostnamesPortsAndBroadcastAddresses) {
  // A hyphen inside a label, a dot at the end and a name of a single label are all allowed.
  for (std::string_view good :
       {"203.0.113.10", "2001:db8::1", "hub.example.com", "hub-1.example.", "localhost"}) {
    EXPECT_TRUE(CheckEndpoint(good)) << good;
  }
  // The reason depends on the form of the value: a port, or brackets around an IPv6 address, gets
  // a hint of its own, and the rest share the general text. HubEndpoint adds the port and brackets
  // itself, so neither belongs in the stored value.
  const std::pair<std::string_view, std::string_view> bad_endpoints[] = {
      {"", "must be an IP address or a DNS name"},
      {"hub example", "must be an IP address or a DNS name"},
      {"hub.example.com\nPostUp = x", "must be an IP address or a DNS name"},
      {"-hub.example.com", "must be an IP address or a DNS name"},
      {"203.0.113.10:51820",
       "give the host alone, without a port (members use the hub's listen port)"},
      {"[2001:db8::1]", "give an IPv6 address without brackets"},
      {"[2001:db8::1]:51820",
       "give the host alone, without a port (members use the hub's listen port)"},
  };
  for (auto [host, why] : bad_endpoints) {
    auto s = CheckEndpoint(host);
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(s.error().Message(), fmt::format("invalid endpoint {}: {}", base::Quote(host), why));
  }
  EXPECT_TRUE(CheckHostname("hub.example.com"));
  EXPECT_FALSE(CheckHostname("203.0.113.10:1"));
  // A DNS label holds at most 63 bytes, and this one has 64.
  EXPECT_FALSE(CheckHostname(std::string(64, 'a') + ".com"));

  EXPECT_EQ(ParseListenPort("51821").value(), 51821);
  // The text is taken as it stands: " 80" is not trimmed and "80x" is not cut to 80.
  for (std::string_view bad : {"", "80x", " 80", "-"}) {
    auto p = ParseListenPort(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(),
              fmt::format("invalid listen port {}: a UDP port is 1 to 65535", base::Quote(bad)));
  }
  EXPECT_TRUE(IsBroadcastAddress(*base::ParsePrefix("10.10.0.255/24")));
  EXPECT_TRUE(IsBroadcastAddress(*base::ParsePrefix("10.10.255.255/16")));
  EXPECT_FALSE(IsBroadcastAddress(*base::ParsePrefix("10.10.0.254/24")));
  EXPECT_FALSE(IsBroadcastAddress(*base::ParsePrefix("10.10.0.255/32")));
}

TEST(OctetTest, Extraction) {
  EXPECT_EQ(extractThirdOctet("10.10.5.1/32"), 5);
  EXPECT_EQ(extractThirdOctet("10.10.7.1"), 7);
  // What follows the slash is cut off first, and fewer than four parts give 0. Here "10.10.5" has
  // three, so the 5 does not count. As slots start at 1, 0 can stand for "no octet".
  EXPECT_EQ(extractThirdOctet("10.10.5/24"), 0);
  EXPECT_EQ(extractThirdOctet("10.10"), 0);
  EXPECT_EQ(extractThirdOctet(""), 0);
  EXPECT_EQ(extractThirdOctet("a.b.+12.d"), 12);
  // The sign is read as part of the number, so a result may be negative. A caller has to check it
  // against its slot range.
  EXPECT_EQ(extractThirdOctet("a.b.-3.d"), -3);
  EXPECT_EQ(extractThirdOctet("a.b.x.d"), 0);
  EXPECT_EQ(extractFourthOctet("10.10.100.7/32"), 7);
  EXPECT_EQ(extractFourthOctet("10.10.100.7.9/32"), 7);
  EXPECT_EQ(extractFourthOctet("10.10.100/7.8"), 0);
  EXPECT_EQ(extractFourthOctet("x.y.z.254"), 254);
  // A number too large for the type gives 0 and does not wrap into some valid slot.
  EXPECT_EQ(extractFourthOctet("1.2.3.99999999999"), 0);
}

TEST(RegistryTest, VenueSlotsAndLans) {
  Mesh m;
  auto a = m.AddVenue("a", "A", "omada", "");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->address, "10.10.1.1/32");
  EXPECT_EQ((*a)->lan, "10.0.1.0/24");
  EXPECT_EQ((*a)->location, "A");
  EXPECT_EQ((*a)->guard_type, "omada");
  EXPECT_EQ((*a)->public_key, "");
  ASSERT_TRUE(m.AddVenue("b", "B", "linuxvm", "192.168.40.0/24"));
  EXPECT_EQ(m.venues[1].address, "10.10.2.1/32");
  EXPECT_EQ(m.venues[1].lan, "192.168.40.0/24");
  // This venue gets slot 3 but takes the LAN that slot 4 would be given, which sets up the clash
  // for the next one.
  ASSERT_TRUE(m.AddVenue("c", "C", "citymesh", "10.0.4.0/24"));
  // Slot 4's LAN is c's given one: refused, and with a LAN of its own d takes slot 4.
  auto clash = m.AddVenue("d", "D", "omada", "");
  ASSERT_FALSE(clash);
  EXPECT_EQ(
      clash.error().Message(),
      "LAN 10.0.4.0/24 overlaps the LAN of venue \"c\" (10.0.4.0/24); set another with --lan");
  // The refused venue has left no record and holds no slot.
  EXPECT_EQ(m.venues.size(), 3u);
  auto d = m.AddVenue("d", "D", "omada", "172.16.4.0/24");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->address, "10.10.4.1/32");
  // Removing "a" frees slot 1 and its LAN. The next venue takes the lowest free slot, not the one
  // after the highest, but its record goes to the end of the list: the order of records is that of
  // adding, not of slots.
  ASSERT_TRUE(m.RemoveVenue("a"));
  auto e = m.AddVenue("e", "", "omada", "");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->address, "10.10.1.1/32");
  EXPECT_EQ(m.venues.back().name, "e");
  EXPECT_EQ(m.venues.front().name, "b");

  auto dup = m.AddVenue("b", "", "omada", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "venue \"b\" already exists");
  EXPECT_EQ(m.venues.size(), 4u);
}

TEST(RegistryTest, HandEditedAddresses) {
  Mesh m;
  // Records as a hand edit might leave them: one with no address takes no slot, one without /32
  // still takes slot 7, and one at 60 lies outside the venue slots.
  m.venues.push_back({"x", "", "", "", "", ""});
  m.venues.push_back({"y", "", "10.10.7.1", "", "", ""});
  m.venues.push_back({"z", "", "10.10.60.1/32", "", "", ""});
  m.quennet.push_back({"q", "10.10.1.1/32", "", ""});
  auto v = m.AddVenue("new", "", "omada", "");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->address, "10.10.1.1/32");  // the quennet address blocks no venue slot
  // Six more venues ask for the lowest free slot: v2 to v6 take 2 to 6, and v7 skips 7 and lands
  // on 8.
  for (int i = 2; i <= 7; ++i) ASSERT_TRUE(m.AddVenue(fmt::format("v{}", i), "", "omada", ""));
  EXPECT_EQ(m.venues.back().address, "10.10.8.1/32");  // 7 was taken by hand
  auto q = m.AddQuennet("60");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->address, "10.10.60.1/32");  // a venue at 60 blocks no quennet slot
}

TEST(RegistryTest, QuennetSlots) {
  Mesh m;
  // An id that is a number from 50 to 99 gets the slot of that number if it is free. Other ids,
  // and those whose slot is taken, get the lowest free one.
  auto q55 = m.AddQuennet("55");
  ASSERT_TRUE(q55);
  EXPECT_EQ((*q55)->address, "10.10.55.1/32");
  EXPECT_EQ((*q55)->lan, "10.0.55.0/24");
  auto a = m.AddQuennet("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->address, "10.10.50.1/32");
  // "a" already took slot 50, so the id "50" ends up in slot 51. An id therefore does not tell the
  // slot; the address does.
  auto fifty = m.AddQuennet("50");
  ASSERT_TRUE(fifty);
  EXPECT_EQ((*fifty)->address, "10.10.51.1/32");
  // Numbers outside the range, plain text and the empty id fill the gaps: 52, 53 and 54, then 56,
  // as 55 is taken.
  for (const char* id : {"7", "100", "x", ""}) ASSERT_TRUE(m.AddQuennet(id));
  EXPECT_EQ(m.quennet[3].address, "10.10.52.1/32");
  EXPECT_EQ(m.quennet[6].address, "10.10.56.1/32");
  // The id is read as a number with its sign and leading zero, so "+057" asks for slot 57.
  auto plus = m.AddQuennet("+057");
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)->address, "10.10.57.1/32");
}

TEST(RegistryTest, BrimletSlots) {
  Mesh m;
  auto seven = m.AddBrimlet("7");
  ASSERT_TRUE(seven);
  EXPECT_EQ((*seven)->address, "10.10.100.7/32");
  // Slots run from 1 to 254, so 0 and 255 are no slots and count like text. The three ids get 1, 2
  // and 3.
  for (const char* id : {"0", "255", "abc"}) ASSERT_TRUE(m.AddBrimlet(id));
  EXPECT_EQ(m.brimlet[1].address, "10.10.100.1/32");
  EXPECT_EQ(m.brimlet[2].address, "10.10.100.2/32");
  EXPECT_EQ(m.brimlet[3].address, "10.10.100.3/32");
  auto again = m.AddBrimlet("7");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "brimlet \"7\" already exists");
}

TEST(RegistryTest, Exhaustion) {
  Mesh m;
  for (int i = 0; i < 49; ++i) {
    std::string name = "v";
    name += std::to_string(i);
    ASSERT_TRUE(m.AddVenue(name, "", "omada", ""));
  }
  auto v = m.AddVenue("one-more", "", "omada", "");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "no available venue slots (1-49 exhausted)");
  EXPECT_EQ(m.venues.size(), 49u);
  // Ids that are no numbers take the slots in order, so 50 of them use up 50 to 99 exactly.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.AddQuennet(fmt::format("q{}", i)));
  auto q = m.AddQuennet("q-more");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "no available quennet slots (50-99 exhausted)");
  EXPECT_EQ(m.quennet.size(), 50u);
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(m.AddBrimlet("b" + std::to_string(i)));
  auto b = m.AddBrimlet("b-more");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no available brimlet slots (1-254 exhausted)");
  EXPECT_EQ(m.brimlet.size(), 254u);
}

TEST(RegistryTest, GetRemoveAndSeparateKeySpaces) {
  Mesh m;
  // A name has to be unique only within its own kind, so "x" can be a brimlet, a venue and a
  // quennet at once.
  ASSERT_TRUE(m.AddBrimlet("x"));
  ASSERT_TRUE(m.AddVenue("x", "", "omada", ""));
  ASSERT_TRUE(m.AddQuennet("x"));
  // The result refers to the record in the list, not to a copy: the key set through it shows up in
  // `venues`.
  auto v = m.GetVenue("x");
  ASSERT_TRUE(v);
  (*v)->public_key = "set through the reference";
  EXPECT_EQ(m.venues[0].public_key, "set through the reference");
  const Mesh& cm = m;
  EXPECT_EQ(cm.GetVenue("x").value()->public_key, "set through the reference");
  // Names are compared with regard to case. In messages they are quoted, with a quote inside them
  // escaped.
  EXPECT_EQ(m.GetVenue("X").error().Message(), "venue \"X\" not found");
  EXPECT_EQ(m.GetQuennet("y").error().Message(), "quennet \"y\" not found");
  EXPECT_EQ(m.GetBrimlet("a\"b").error().Message(), "brimlet \"a\\\"b\" not found");
  EXPECT_EQ(m.RemoveQuennet("nope").error().Message(), "quennet \"nope\" not found");
  EXPECT_EQ(m.RemoveBrimlet("").error().Message(), "brimlet \"\" not found");

  // A hand-edited list with a key twice: remove takes the first, get then finds the second.
  m.venues.push_back({"x", "second", "", "", "", ""});
  ASSERT_TRUE(m.RemoveVenue("x"));
  ASSERT_EQ(m.venues.size(), 1u);
  EXPECT_EQ(m.GetVenue("x").value()->location, "second");
}

TEST(RegistryTest, DisabledMembersKeepTheirSlotsAndNameTheirState) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("a", "", "omada", ""));
  ASSERT_TRUE(m.AddQuennet("50"));
  ASSERT_TRUE(m.AddBrimlet("1"));
  ASSERT_TRUE(m.SetVenueDisabled("a", true));
  ASSERT_TRUE(m.SetQuennetDisabled("50", true));
  ASSERT_TRUE(m.SetBrimletDisabled("1", true));
  // A disabled member still holds its name and its slot, so that enabling it later cannot clash
  // with a member added meanwhile. "b" therefore gets slot 2, not 1.
  EXPECT_EQ(m.AddVenue("a", "", "omada", "").error().Message(), "venue \"a\" already exists");
  EXPECT_EQ(m.AddVenue("b", "", "omada", "").value()->address, "10.10.2.1/32");
  EXPECT_EQ(m.AddQuennet("q").value()->address, "10.10.51.1/32");
  // "1x" is not read as 1. It gets the lowest free slot, which is 2 while the disabled brimlet
  // holds 1.
  EXPECT_EQ(m.AddBrimlet("1x").value()->address, "10.10.100.2/32");

  // Asking for the state a member already has is an error and not a silent success.
  EXPECT_EQ(m.SetVenueDisabled("a", true).error().Message(), "venue \"a\" is already disabled");
  EXPECT_EQ(m.SetQuennetDisabled("q", false).error().Message(), "quennet \"q\" is already enabled");
  EXPECT_EQ(m.SetBrimletDisabled("9", true).error().Message(), "brimlet \"9\" not found");
  ASSERT_TRUE(m.SetVenueDisabled("a", false));
  EXPECT_FALSE(m.venues[0].disabled);
  EXPECT_TRUE(m.quennet[0].disabled);
}

TEST(RegistryTest, ChangedVenueLANs) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("a", "", "omada", ""));
  ASSERT_TRUE(m.AddVenue("b", "", "omada", "192.168.0.0/24"));
  ASSERT_TRUE(m.AddQuennet("50"));
  // The venue's own ranges do not count against it.
  ASSERT_TRUE(m.SetVenueLAN("b", "192.168.0.0/23"));
  EXPECT_EQ(m.venues[1].lan, "192.168.0.0/23");
  ASSERT_TRUE(m.SetVenueLAN("b", ""));
  EXPECT_EQ(m.venues[1].lan, "10.0.2.0/24");
  // A new LAN is compared with those of the other venues and of the quennets, and a part of a
  // range clashes like the whole. The last one sets bits beyond its /24, and the message offers
  // the network it lies in.
  const std::pair<std::string, std::string> refused[] = {
      {"10.0.1.0/25", "LAN 10.0.1.0/25 overlaps the LAN of venue \"a\" (10.0.1.0/24)"},
      {"10.0.50.0/24", "LAN 10.0.50.0/24 overlaps the LAN of quennet \"50\" (10.0.50.0/24)"},
      {"10.0.2.7/24", "LAN 10.0.2.7/24 has host bits set; did you mean 10.0.2.0/24?"},
  };
  for (const auto& [lan, message] : refused) {
    auto s = m.SetVenueLAN("b", lan);
    ASSERT_FALSE(s) << lan;
    EXPECT_EQ(s.error().Message(), message);
    // A refusal leaves the old LAN in place.
    EXPECT_EQ(m.venues[1].lan, "10.0.2.0/24");
  }
  EXPECT_EQ(m.SetVenueLAN("c", "").error().Message(), "venue \"c\" not found");
  // A default LAN needs the slot number from the address. This text has none, so the change is
  // refused.
  m.venues[0].address = "hand-edited";
  EXPECT_EQ(m.SetVenueLAN("a", "").error().Message(),
            "venue \"a\" has no slot in its address hand-edited to make a LAN from");
}

TEST(RegistryTest, KeyHolderAndKeyForm) {
  Mesh m;
  m.hub.public_key = "HUB";
  ASSERT_TRUE(m.AddVenue("v", "", "omada", ""));
  ASSERT_TRUE(m.AddQuennet("50"));
  ASSERT_TRUE(m.AddBrimlet("b\"7"));
  m.venues[0].public_key = "K1";
  m.quennet[0].public_key = "K2";
  m.brimlet[0].public_key = "K3";
  EXPECT_EQ(m.KeyHolder("HUB"), "the hub");
  EXPECT_EQ(m.KeyHolder("K1"), "venue \"v\"");
  EXPECT_EQ(m.KeyHolder("K2"), "quennet \"50\"");
  EXPECT_EQ(m.KeyHolder("K3"), "brimlet \"b\\\"7\"");
  EXPECT_EQ(m.KeyHolder("K4"), "");
  // The venue now has an empty key, yet nobody is named as the holder of "". Otherwise members
  // still without a key would seem to share one.
  m.venues[0].public_key.clear();
  EXPECT_EQ(m.KeyHolder(""), "");

  EXPECT_TRUE(IsWireGuardKey(kKey));
  // In order: the padding is missing; two padding signs leave only 31 bytes; the last letter B
  // sets one of the unused bits; "-" belongs to the URL form of base64; a line break follows a
  // good key.
  for (std::string_view bad : {"", "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA",
                               "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyF==",
                               "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFB=",
                               "6uesv-Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=",
                               "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=\n"}) {
    EXPECT_FALSE(IsWireGuardKey(bad)) << bad;
  }
}

TEST(RegistryTest, GuardTypes) {
  for (std::string_view guard : {"omada", "citymesh", "linuxvm"}) EXPECT_TRUE(IsGuardType(guard));
  // The comparison is exact: capitals and a trailing space are not forgiven.
  for (std::string_view bad : {"", "Omada", "omada ", "vm"}) EXPECT_FALSE(IsGuardType(bad)) << bad;
  // A venue of any other type is refused before it takes a slot.
  Mesh m;
  auto omda = m.AddVenue("v2", "Gent", "omda", "");
  ASSERT_FALSE(omda);
  EXPECT_EQ(omda.error().Message(),
            "invalid guard type \"omda\": must be omada, citymesh, or linuxvm");
  EXPECT_TRUE(m.venues.empty());
}

// Every character below the space and DEL is refused; tabs and line breaks among them, the rest
// of ASCII and UTF-8 text are not.
TEST(RegistryTest, ControlCharacters) {
  // The bytes of "é" and "☕" are all 0x80 or above. Taken as signed chars they would be negative
  // and so below the space, which must not get them refused.
  for (std::string_view plain : {"", "Gent, BE", "café ☕", "a~b"}) {
    EXPECT_FALSE(HasControlCharacter(plain)) << plain;
    EXPECT_TRUE(CheckNoControlCharacters("name", plain)) << plain;
  }
  // The zero byte needs its length given, as a string_view made from the bare literal would end
  // before it and be empty.
  for (std::string_view bad :
       {std::string_view("a\nb"), std::string_view("\t"), std::string_view("x\x7f"),
        std::string_view("\0", 1), std::string_view("\x1f")}) {
    EXPECT_TRUE(HasControlCharacter(bad)) << bad;
  }
  auto s = CheckNoControlCharacters("location", "Gent\nPostUp = id");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "invalid location \"Gent\\nPostUp = id\": control characters are not allowed");
}

TEST(RegistryTest, LANInterfaceNames) {
  // The last name has 15 bytes, the longest that fits: Linux keeps 16 for a name, including the
  // closing zero.
  for (std::string_view name :
       {"eth0", "ens18", "enp0s31f6", "br-lan", "vlan.100", "wan_2", "abcdefghijklmno"}) {
    EXPECT_TRUE(CheckLANInterface(name)) << name;
  }
  for (auto [name, why] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"", "\"\": the name is empty"},
           {"abcdefghijklmnop",
            "\"abcdefghijklmnop\": 16 bytes, but a Linux interface name "
            "holds at most 15"},
           {".", "\".\": not a name Linux takes for an interface"},
           {"..", "\"..\": not a name Linux takes for an interface"},
           {"eth 0", "\"eth 0\": \" \" is not allowed"},
           {"eth0/1", "\"eth0/1\": \"/\" is not allowed"},
           {"eth0:1", "\"eth0:1\": \":\" is not allowed"},
           {"eth0\n", "\"eth0\\n\": \"\\n\" is not allowed"},
           {"eth0;reboot", "\"eth0;reboot\": \";\" is not allowed"},
           {"$(id)", "\"$(id)\": \"$\" is not allowed"},
           {"eth\xc2\xa0"
            "0",
            "\"eth\\u00a00\": \"\\xc2\" is not allowed"},
       }) {
    auto s = CheckLANInterface(name);
    ASSERT_FALSE(s) << name;
    // Only the start is compared, so the message may go on after the reason.
    EXPECT_TRUE(s.error().Message().starts_with("invalid LAN interface " + std::string(why)))
        << s.error().Message();
  }
}

// Many processes at once, each holding the lock while it loads, adds a venue and saves: every
// venue ends up in the file, each with its own slot.
TEST_F(MeshTest, ConcurrentLockedAddsLoseNothing) {
  Mesh m = example();
  // The slots have to suffice for all the processes: 24 venues fit into the 49 that are free after
  // this.
  m.venues.clear();
  ASSERT_TRUE(m.SaveTo(path("mesh.yaml")));
  constexpr int kProcesses = 24;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The load has to come after the lock. Two processes that read the same file first would
      // pick the same slot, and the later save would drop the earlier venue.
      auto lock = LockInventory(path("mesh.yaml"));
      if (!lock) _exit(1);
      auto mine = Load(path("mesh.yaml"));
      if (!mine || !mine->AddVenue("venue-" + std::to_string(i), "", "omada", "")) _exit(2);
      usleep(1000);  // widen the window a lost update would need
      // _exit ends the child without running the test framework's exit handlers or flushing
      // buffers copied from the parent. The lock object is not destroyed either; the lock ends
      // with the process. The codes 1, 2 and 3 tell which step failed.
      _exit(mine->Save() ? 0 : 3);
    }
    children.push_back(pid);
  }
  // All children have to be finished before the file is read, or venues could still be missing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto after = Load(path("mesh.yaml"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->venues.size(), static_cast<size_t>(kProcesses));
  // Sets drop duplicates, so a size of 24 means that no name and no address occurs twice.
  std::set<std::string> names, addresses;
  for (const Venue& v : after->venues) {
    names.insert(v.name);
    addresses.insert(v.address);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses));
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kProcesses));
  // The lock is a file of its own beside the inventory, and it stays after the last holder is
  // gone.
  EXPECT_TRUE(fs::exists(path(".corvane.lock")));
}

// The lock is held where the inventory's directory exists; with no directory there is nothing
// to guard, and nothing is created. A lock file that cannot be opened fails the lock.
TEST_F(MeshTest, LockWhereTheDirectoryExists) {
  // The inventory itself does not exist yet; its directory is enough for taking the lock.
  auto held = LockInventory(path("mesh.yaml"));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->Held());
  EXPECT_TRUE(fs::exists(path(".corvane.lock")));
  // A missing directory is a success without a lock, so has_value() alone does not say that one is
  // held. Held() does.
  auto none = LockInventory(path("missing/mesh.yaml"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Held());
  EXPECT_FALSE(fs::exists(path("missing")));

  // A directory in the lock file's place makes the open fail.
  fs::create_directories(path("odd/.corvane.lock"));
  auto lock = LockInventory(path("odd/mesh.yaml"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "locking inventory: open " + path("odd/.corvane.lock") + ": Is a directory");
  EXPECT_EQ(lock.error().Errno(), EISDIR);
}

// Damaged files: every prefix of a valid inventory, flipped bytes, binary noise, a 100 MB file
// and deep nesting either load or fail with a positioned parse error, and never crash or hang.
TEST_F(MeshTest, BadInputFailsCleanly) {
  // Damage can still leave a valid file, so a load that succeeds is accepted. A failure has to be
  // a parse error with a line number, not an error of reading.
  auto expectCleanFailure = [&](const std::string& name, const std::string& why) {
    auto m = Load(path(name));
    if (m) return;
    EXPECT_TRUE(m.error().Message().starts_with("parsing mesh file: line "))
        << why << ": " << m.error().Message();
  };
  // Cutting at every third byte ends the text inside keys, values, quotes and indentation. The
  // first round, with n = 0, is the empty file, which loads.
  for (size_t n = 0; n < kExampleText.size(); n += 3) {
    write("cut.yaml", kExampleText.substr(0, n));
    expectCleanFailure("cut.yaml", "prefix of " + std::to_string(n));
  }
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string text = kExampleText;
    for (int k = 0; k < 3; ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    write("flip.yaml", text);
    expectCleanFailure("flip.yaml", "flipped " + text);
  }
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng() % 256);
  write("noise.yaml", noise);
  expectCleanFailure("noise.yaml", "noise");

  // Depth is limited even under a key that is otherwise ignored. The brackets start in column 8
  // and the mapping around them is level 1, so the 64th bracket, in column 71, opens level 65.
  write("deep.yaml", "extra: " + std::string(1 << 20, '['));
  EXPECT_EQ(Load(path("deep.yaml")).error().Message(),
            "parsing mesh file: line 1, column 71: nesting deeper than 64 levels");
  std::string block;
  // The same limit for nesting by indentation: each of the 200 lines starts a list one column
  // further in than the last.
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  write("deep-block.yaml", "extra:\n" + block);
  EXPECT_TRUE(Load(path("deep-block.yaml")).error().Message().ends_with("deeper than 64 levels"));

  // 100 MB: a sparse file of zero bytes, and real-looking records (written as far as the reader
  // will look, the rest left sparse); only the first 32 MiB and a byte are ever read.
  {
    std::ofstream(path("zeros.yaml")).close();
    fs::resize_file(path("zeros.yaml"), 100u << 20);
  }
  EXPECT_EQ(Load(path("zeros.yaml")).error().Message(),
            "parsing mesh file: line 1, column 33554433: document larger than 32 MiB");
  {
    std::ofstream big(path("big.yaml"), std::ios::binary);
    big << "venues:\n";
    std::string record = "    - name: v\n      location: somewhere\n      address: 10.10.1.1/32\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += record;
    // A chunk is at least 1 MiB, so 33 of them pass the 32 MiB limit and the reader meets it
    // inside real records. The stream closes at the end of the block, before the file is resized.
    for (int i = 0; i < 33; ++i) big << chunk;
  }
  fs::resize_file(path("big.yaml"), 100u << 20);
  auto big = Load(path("big.yaml"));
  ASSERT_FALSE(big);
  // The line and column depend on where the limit falls among the records, so only the end of the
  // message is compared.
  EXPECT_TRUE(big.error().Message().ends_with(": document larger than 32 MiB"))
      << big.error().Message();
}

}  // namespace
}  // namespace corvane::mesh
