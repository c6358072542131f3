// The one function of topojson-client the map uses (the package ships no
// types of its own): a TopoJSON object of a topology as GeoJSON.
declare module 'topojson-client' {
  export function feature(topology: unknown, object: unknown): unknown;
}
