// Reads a KML document with togeojson (the npm package @tmcw/togeojson on
// @xmldom/xmldom) and prints one line per ground overlay it returns:
//   name TAB href TAB lon lat;lon lat;...   (the ring as togeojson gives it)
// Numbers are printed as JavaScript's shortest round-trip text.
"use strict";
const fs = require("fs");
const { DOMParser } = require("@xmldom/xmldom");
const { kml } = require("@tmcw/togeojson");

const text = fs.readFileSync(process.argv[2], "utf8");
const collection = kml(new DOMParser().parseFromString(text, "text/xml"));
for (const feature of collection.features) {
    if (feature.properties["@geometry-type"] !== "groundoverlay" || !feature.geometry) {
        continue;
    }
    const ring = feature.geometry.coordinates[0].map((p) => p[0] + " " + p[1]).join(";");
    process.stdout.write(feature.properties.name + "\t" + feature.properties.icon + "\t" + ring + "\n");
}
