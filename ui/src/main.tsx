import "./index.css";
import { startPage } from "./start";

startPage();
